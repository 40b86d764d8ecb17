#include "app/bridge.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "app/assets.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace talvenora::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kCookieName = "talvenora_token";

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string url_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::optional<std::string> query_param(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == key) return url_decode(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view piece = header.substr(0, semi);
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header = header.substr(semi + 1);
    }
    return std::nullopt;
}

// Whether an Accept-Encoding header admits Brotli: "br" listed (letter case
// aside) without a zero quality ("br;q=0" refuses it).
bool accepts_brotli(std::string_view header) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
    };
    auto trimmed = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        auto semi = item.find(';');
        if (lower(trimmed(item.substr(0, semi))) != "br") continue;
        if (semi == std::string_view::npos) return true;
        std::string params = lower(item.substr(semi + 1));
        std::erase_if(params, [](char ch) { return ch == ' ' || ch == '\t'; });
        auto q = params.find("q=");
        if (q == std::string::npos) return true;
        std::string_view value = std::string_view(params).substr(q + 2);
        value = value.substr(0, value.find(';'));
        // A quality of zero ("0", "0.", "0.000") refuses the coding.
        return value.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

// One connected /events WebSocket: a queue the event bus fills and a thread that drains it.
struct EventClient {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;

    void push(std::string message) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (queue.size() > 10000) queue.pop_front();  // a stalled page must not grow memory without bound
            queue.push_back(std::move(message));
        }
        cv.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        cv.notify_all();
    }
};

}  // namespace

struct Bridge::Impl {
    Dispatcher& dispatcher;
    core::EventBus& events;
    BridgeOptions options;
    PluginHandler plugin_handler;
    std::string token;
    asio::io_context io;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t bound_port = 0;
    std::thread accept_thread;
    std::atomic<bool> running{false};
    int subscription = 0;

    std::mutex clients_mutex;
    std::list<std::shared_ptr<EventClient>> clients;

    std::mutex sockets_mutex;
    std::list<std::weak_ptr<tcp::socket>> sockets;
    std::mutex active_mutex;
    std::condition_variable active_cv;
    int active = 0;

    Impl(Dispatcher& d, core::EventBus& e, BridgeOptions o) : dispatcher(d), events(e), options(std::move(o)) {
        token = core::to_hex(core::random_bytes(32));
    }

    std::string csp() const {
        std::string self_ws = "ws://127.0.0.1:" + std::to_string(bound_port) + " ws://localhost:" + std::to_string(bound_port);
        return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
               "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' " +
               self_ws + " https://" + options.api_host + " https://*." + options.maker_domain + " wss://*." +
               options.maker_domain + "; form-action 'self'";
    }

    bool host_ok(std::string_view host) const {
        std::string p = std::to_string(bound_port);
        return host == "127.0.0.1:" + p || host == "localhost:" + p;
    }
    bool origin_ok(std::string_view origin) const {
        std::string p = std::to_string(bound_port);
        return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
    }

    void broadcast(const std::string& name, const core::Json& payload) {
        core::Json msg = core::Json::object();
        msg["event"] = name;
        msg["payload"] = payload;
        std::string text = core::dump_compact(msg);
        std::lock_guard lock(clients_mutex);
        for (auto& c : clients) c->push(text);
    }

    template <class Body>
    void common_headers(http::response<Body>& res) {
        res.set(http::field::server, "talvenora");
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
    }

    http::response<http::string_body> plain(http::status status, unsigned version, bool keep_alive) {
        http::response<http::string_body> res{status, version};
        common_headers(res);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.keep_alive(keep_alive);
        res.prepare_payload();
        return res;
    }

    http::response<http::string_body> json_answer(const core::Answer& a, unsigned version, bool keep_alive) {
        core::Json body = core::Json::object();
        if (a.ok) {
            body["ok"] = a.value;
        } else {
            body["error"] = a.value;
        }
        http::response<http::string_body> res{http::status::ok, version};
        common_headers(res);
        res.set(http::field::content_type, "application/json");
        res.body() = core::dump_compact(body);
        res.keep_alive(keep_alive);
        res.prepare_payload();
        return res;
    }

    http::response<http::string_body> serve_asset(std::string_view target, bool accepts_br, unsigned version,
                                                  bool keep_alive) {
        std::string_view path = target.substr(0, target.find('?'));
        const EmbeddedAsset* asset = (path == "/") ? nullptr : find_asset(path);
        if (!asset) asset = find_asset("/index.html");  // the interface routes by path
        http::response<http::string_body> res{http::status::ok, version};
        common_headers(res);
        if (!asset) {
            res.result(http::status::not_found);
            res.keep_alive(keep_alive);
            res.prepare_payload();
            return res;
        }
        res.set(http::field::content_type, asset->mime);
        if (asset->mime.starts_with("text/html")) res.set("Content-Security-Policy", csp());
        if (accepts_br) {
            res.set(http::field::content_encoding, "br");
            res.body() = std::string(asset->compressed);
        } else {
            res.body() = decompressed(*asset);
        }
        res.set(http::field::vary, "Accept-Encoding");
        res.keep_alive(keep_alive);
        res.prepare_payload();
        return res;
    }

    core::Answer run_command(const std::string& name, const http::request<http::string_body>& req) {
        core::Payload payload;
        auto ctype = req[http::field::content_type];
        bool json = ctype.empty() || ctype.starts_with("application/json");
        if (!json) {
            payload.is_raw = true;
            payload.raw = req.body();
            for (const auto& f : req) {
                std::string n(f.name_string());
                for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                payload.headers[n] = std::string(f.value());
            }
        } else if (!req.body().empty()) {
            try {
                payload.value = core::parse_strict(req.body());
            } catch (const core::JsonError& e) {
                return core::Answer::failure(std::string("The request could not be read: ") + e.what());
            }
            // A payload that is not an object counts as an object without keys.
            if (!payload.value.is_object()) payload.value = core::Json::object();
        }
        if (name.starts_with("plugin:")) {
            if (plugin_handler) {
                if (auto a = plugin_handler(name, payload)) return *a;
            }
            return core::Answer::failure(name + " not allowed. Command not found");
        }
        return dispatcher.call(name, std::move(payload));
    }

    // A body past the limit is not read, but the call still gets an answer:
    // 413 with the error text, then what the client still sends is read and
    // dropped so that closing does not reset the connection under the answer.
    void answer_too_large(tcp::socket& socket, unsigned version) {
        auto res = json_answer(core::Answer::failure("The request is too large for Talvenora to read."),
                               version ? version : 11, false);
        res.result(http::status::payload_too_large);
        beast::error_code ec;
        http::write(socket, res, ec);
        if (ec) return;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        char sink[65536];
        while (!ec) socket.read_some(asio::buffer(sink), ec);
    }

    void session(std::shared_ptr<tcp::socket> socket) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(options.max_body);
            http::read(*socket, buffer, parser, ec);
            if (ec == http::error::body_limit) {
                answer_too_large(*socket, parser.get().version());
                break;
            }
            if (ec) break;
            auto req = parser.release();
            bool keep = req.keep_alive();
            unsigned version = req.version();

            // Who may call: the right Host, the same Origin, and the token.
            std::string host(req[http::field::host]);
            std::string origin(req[http::field::origin]);
            std::string_view target = req.target();
            if (!host_ok(host) || (!origin.empty() && !origin_ok(origin))) {
                http::write(*socket, plain(http::status::forbidden, version, false), ec);
                break;
            }
            std::string path(target.substr(0, target.find('?')));
            if (req.method() == http::verb::get && path == "/") {
                if (auto t = query_param(target, "token")) {
                    if (!same_secret(*t, token)) {
                        http::write(*socket, plain(http::status::forbidden, version, false), ec);
                        break;
                    }
                    http::response<http::string_body> res{http::status::found, version};
                    common_headers(res);
                    res.set(http::field::set_cookie,
                            std::string(kCookieName) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
                    res.set(http::field::location, "/");
                    res.keep_alive(keep);
                    res.prepare_payload();
                    http::write(*socket, res, ec);
                    if (ec || !keep) break;
                    continue;
                }
            }
            bool authorised = false;
            if (auto h = req.find("X-Talvenora-Token"); h != req.end()) {
                authorised = same_secret(h->value(), token);
            } else if (auto c = cookie_value(req[http::field::cookie], kCookieName)) {
                authorised = same_secret(*c, token);
            }
            if (!authorised) {
                http::write(*socket, plain(http::status::forbidden, version, false), ec);
                break;
            }

            if (path == "/events" && websocket::is_upgrade(req)) {
                events_session(socket, std::move(req));
                return;
            }
            if (path == "/ipc") {
                // The names of the program's own commands, so that the
                // interface leaves alone a feature whose commands this
                // build does not have instead of calling them to fail.
                if (req.method() != http::verb::get) {
                    http::write(*socket, plain(http::status::method_not_allowed, version, keep), ec);
                    if (ec || !keep) break;
                    continue;
                }
                std::vector<std::string> names = dispatcher.registry().names();
                std::sort(names.begin(), names.end());
                http::write(*socket, json_answer(core::Answer::success(core::Json(names)), version, keep), ec);
                if (ec || !keep) break;
                continue;
            }
            if (path.starts_with("/ipc/")) {
                if (req.method() != http::verb::post) {
                    http::write(*socket, plain(http::status::method_not_allowed, version, keep), ec);
                    if (ec || !keep) break;
                    continue;
                }
                std::string name = url_decode(path.substr(5));
                http::write(*socket, json_answer(run_command(name, req), version, keep), ec);
                if (ec || !keep) break;
                continue;
            }
            if (req.method() != http::verb::get && req.method() != http::verb::head) {
                http::write(*socket, plain(http::status::method_not_allowed, version, keep), ec);
                if (ec || !keep) break;
                continue;
            }
            bool br = accepts_brotli(req[http::field::accept_encoding]);
            auto res = serve_asset(target, br, version, keep);
            if (req.method() == http::verb::head) {
                http::response<http::empty_body> head{res.result(), version};
                for (const auto& f : res) head.set(f.name_string(), f.value());
                head.keep_alive(keep);
                http::write(*socket, head, ec);
            } else {
                http::write(*socket, res, ec);
            }
            if (ec || !keep) break;
        }
        socket->shutdown(tcp::socket::shutdown_both, ec);
    }

    void events_session(std::shared_ptr<tcp::socket> socket, http::request<http::string_body> req) {
        websocket::stream<tcp::socket&> ws(*socket);
        beast::error_code ec;
        // Subscribe before the handshake is answered so that no event emitted
        // after the page sees the connection open is lost.
        auto client = std::make_shared<EventClient>();
        {
            std::lock_guard lock(clients_mutex);
            clients.push_back(client);
        }
        ws.accept(req, ec);
        if (ec) {
            std::lock_guard lock(clients_mutex);
            clients.remove(client);
            return;
        }
        // The reader only notices the page going away; the page sends nothing.
        std::thread reader([&ws, client] {
            beast::flat_buffer b;
            beast::error_code rec;
            while (!rec) {
                ws.read(b, rec);
                b.clear();
            }
            client->close();
        });
        ws.text(true);
        for (;;) {
            std::string message;
            {
                std::unique_lock lock(client->mutex);
                client->cv.wait(lock, [&] { return client->closed || !client->queue.empty(); });
                if (client->queue.empty()) break;
                message = std::move(client->queue.front());
                client->queue.pop_front();
            }
            ws.write(asio::buffer(message), ec);
            if (ec) break;
        }
        client->close();
        socket->shutdown(tcp::socket::shutdown_both, ec);
        socket->close(ec);
        reader.join();
        std::lock_guard lock(clients_mutex);
        clients.remove(client);
    }

    void accept_loop() {
        while (running) {
            auto socket = std::make_shared<tcp::socket>(io);
            beast::error_code ec;
            acceptor->accept(*socket, ec);
            if (ec) {
                if (!running) break;
                continue;
            }
            {
                std::lock_guard lock(sockets_mutex);
                std::erase_if(sockets, [](auto& w) { return w.expired(); });
                sockets.push_back(socket);
            }
            {
                std::lock_guard lock(active_mutex);
                ++active;
            }
            try {
                std::thread([this, socket]() mutable {
                    session(socket);
                    // The socket belongs to the server's io_context: release it
                    // before the count lets stop() return and the server go away.
                    socket.reset();
                    std::lock_guard lock(active_mutex);
                    if (--active == 0) active_cv.notify_all();
                }).detach();
            } catch (const std::exception&) {
                // No thread to be had (the system is out of threads or memory):
                // this connection is closed unanswered and the server goes on.
                socket->close(ec);
                std::lock_guard lock(active_mutex);
                if (--active == 0) active_cv.notify_all();
            }
        }
    }
};

Bridge::Bridge(Dispatcher& dispatcher, core::EventBus& events, BridgeOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, events, std::move(options))) {}

Bridge::~Bridge() {
    stop();
    // A connection still waiting for a long command when stop() gave up keeps
    // using the server's state; the program is ending, so that state is left
    // to it rather than freed under it.
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->active_mutex);
        if (impl_->active == 0) return;
    }
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<Impl*>();  // reachable for the rest of the process
    std::lock_guard lock(kept_mutex);
    kept->push_back(impl_.release());
}

void Bridge::set_plugin_handler(PluginHandler handler) { impl_->plugin_handler = std::move(handler); }

void Bridge::start() {
    auto address = asio::ip::make_address("127.0.0.1");
    auto try_bind = [&](std::uint16_t port) -> bool {
        tcp::acceptor a(impl_->io);
        beast::error_code ec;
        a.open(tcp::v4(), ec);
        if (ec) return false;
        // The port of the last run stays usable while its closed connections
        // linger; a port another program listens on is still refused.
        a.set_option(asio::socket_base::reuse_address(true), ec);
        a.bind(tcp::endpoint(address, port), ec);
        if (ec) return false;
        a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return false;
        impl_->acceptor.emplace(std::move(a));
        return true;
    };
    if (!(impl_->options.port != 0 && try_bind(impl_->options.port)) && !try_bind(0)) {
        throw std::runtime_error("The interface server could not listen on 127.0.0.1.");
    }
    impl_->bound_port = impl_->acceptor->local_endpoint().port();
    impl_->subscription = impl_->events.subscribe(
        [impl = impl_.get()](const std::string& name, const core::Json& payload) { impl->broadcast(name, payload); });
    impl_->running = true;
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

void Bridge::stop() {
    if (!impl_ || !impl_->running.exchange(false)) return;
    impl_->events.unsubscribe(impl_->subscription);
    beast::error_code ec;
    // Closing does not wake a thread blocked in accept(); shutting the
    // listening socket down does.
    ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    impl_->acceptor->close(ec);
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    {
        std::lock_guard lock(impl_->clients_mutex);
        for (auto& c : impl_->clients) c->close();
    }
    {
        std::lock_guard lock(impl_->sockets_mutex);
        for (auto& w : impl_->sockets) {
            if (auto s = w.lock()) s->shutdown(tcp::socket::shutdown_both, ec);
        }
    }
    // Sessions reference the server; wait for them to end before it goes away.
    std::unique_lock lock(impl_->active_mutex);
    impl_->active_cv.wait_for(lock, impl_->options.stop_wait, [&] { return impl_->active == 0; });
}

std::uint16_t Bridge::port() const { return impl_->bound_port; }

std::string Bridge::launch_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->bound_port) + "/?token=" + impl_->token;
}

std::string Bridge::content_security_policy() const { return impl_->csp(); }

}  // namespace talvenora::app
