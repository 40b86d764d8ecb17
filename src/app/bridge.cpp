#include "app/bridge.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include "app/assets.hpp"
#include "chat/attachments.hpp"
#include "core/byte_road.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"

namespace talvenora::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The launch URL's token is kept by the interface in its origin's local
// storage (web/src/lib/launchToken.ts), which a browser keeps per origin,
// port included, and sends nowhere by itself; a cookie would go to every port
// of the bridge's address, where any local user may listen. A browser sets no
// header on a WebSocket, so the page's events socket offers two subprotocols:
// the one the bridge answers with, and one that carries the token.
constexpr std::string_view kEventsProtocol = "talvenora-events";
constexpr std::string_view kTokenProtocolPrefix = "talvenora-token.";

// A body sent as consecutive pieces of text, each handed to the socket where
// it lies: a command's written answer is sent inside its answer object
// without being copied into a new text first.
struct PiecesBody {
    using value_type = std::vector<std::string>;

    static std::uint64_t size(const value_type& pieces) {
        std::uint64_t n = 0;
        for (const auto& p : pieces) n += p.size();
        return n;
    }

    class writer {
    public:
        using const_buffers_type = std::vector<asio::const_buffer>;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& pieces) : pieces_(pieces) {}

        void init(beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (given_) return boost::none;
            given_ = true;
            const_buffers_type buffers;
            buffers.reserve(pieces_.size());
            for (const auto& p : pieces_)
                if (!p.empty()) buffers.emplace_back(p.data(), p.size());
            return std::make_pair(std::move(buffers), false);
        }

    private:
        const value_type& pieces_;
        bool given_ = false;
    };
};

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

// The subprotocols a WebSocket request offers, in order, from every
// Sec-WebSocket-Protocol field of its head.
std::vector<std::string> offered_protocols(const http::request<http::string_body>& req) {
    std::vector<std::string> out;
    auto [from, to] = req.equal_range(http::field::sec_websocket_protocol);
    for (auto f = from; f != to; ++f) {
        std::string_view list = f->value();
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) out.emplace_back(item);
            if (comma == std::string_view::npos) break;
            list = list.substr(comma + 1);
        }
    }
    return out;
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

// The request body limit for a command, chosen from its name before any of
// the body is read. Every command's arguments fit well within the common
// limit (BridgeOptions::max_body) except these, which carry whole files,
// pictures, exports or the interface's own log.
constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr std::size_t kUploadDocumentBodyLimit = 4 * std::size_t{104857600} + kMiB;
constexpr std::size_t kDentalImageBodyLimit = 144 * kMiB;
struct LargeBody {
    std::string_view command;
    std::size_t limit;
    // The command's own refusal of a body of this declared length, given on
    // the head so that a body it would refuse is never read; none: the
    // common text of a body past the limit.
    void (*judge_length)(std::int64_t) = nullptr;
};
constexpr LargeBody kLargeBodies[] = {
    {"upload_document", kUploadDocumentBodyLimit},  // a 100 MiB file, base64 or a list of numbers
    {"store_dental_image", kDentalImageBodyLimit},  // an original radiograph and its thumbnail
    {"write_text_file_to_path", 64 * kMiB},         // an export the person saves (CSV, reports)
    {"save_app_logs", 16 * kMiB},                   // the interface's log, up to 5,000 entries
    {"save_branding", 4 * kMiB},                    // the practice's logo as a data URL
    // a 150 MiB chat file, raw; a larger one is refused with the chat's own text
    {"chat_attach_upload", static_cast<std::size_t>(chat::kMaxAttachmentBytes), chat::check_attachment_size},
};

// What bodies larger than the common limit may take at once, across every
// connection: two raw 100 MiB documents. Each such body counts twice its
// length (the body and what its command makes of it); a body that does not
// fit waits its turn, unread, so that four large uploads at once hold at most
// two files in memory. A body larger than the whole budget takes all of it
// and goes alone.
constexpr std::size_t kRawDocumentBody = std::size_t{104857600};
constexpr std::size_t kLargeBodyBudget = kRawDocumentBody * 2 * 2 + kMiB;
constexpr auto kBudgetRetry = std::chrono::milliseconds(50);
// The most a large body's read takes from the socket at once.
constexpr std::size_t kLargeBodyStep = 8 * kMiB;

// The budget's books; a Reservation gives its bytes back when it ends.
class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
public:
    class Reservation {
    public:
        Reservation(std::shared_ptr<BodyBudget> budget, std::size_t bytes)
            : budget_(std::move(budget)), bytes_(bytes) {}
        ~Reservation() { budget_->give_back(bytes_); }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

    private:
        std::shared_ptr<BodyBudget> budget_;
        std::size_t bytes_;
    };

    // `bytes` of the budget (at most all of it), or none while they are taken.
    std::shared_ptr<Reservation> take(std::size_t bytes) {
        bytes = std::min(bytes, kLargeBodyBudget);
        std::lock_guard g(mutex_);
        if (kLargeBodyBudget - in_use_ < bytes) return nullptr;
        in_use_ += bytes;
        return std::make_shared<Reservation>(shared_from_this(), bytes);
    }

private:
    void give_back(std::size_t bytes) {
        std::lock_guard g(mutex_);
        in_use_ -= bytes;
    }
    // Guards `in_use_`.
    std::mutex mutex_;
    std::size_t in_use_ = 0;
};

// What the parsed arguments of a body may cost (core::parse_strict's tree
// budget): a small multiple of the body, and never less than what the
// common limit's most crowded JSON may take.
constexpr std::size_t kTreeBytesPerBodyByte = 3;
constexpr std::size_t kTreeBytesFloor = 32 * kMiB;
std::size_t tree_budget(std::size_t body_bytes) {
    return std::max(kTreeBytesFloor, kTreeBytesPerBodyByte * body_bytes);
}

// What a connection that has not shown the token may cost: its head must be
// small and arrive quickly.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// How long an answer that was refused or too large stays open to take (and
// drop) what the client is still sending, so that the answer is not lost to
// a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// The largest message the page may send on /events. It sends none; the
// limit is that of a control frame, so that a message costs next to nothing.
constexpr std::size_t kEventsMessageMax = 125;
// How long accepting pauses when the process has no descriptor to spare.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

struct Connection;
struct EventSession;

// The server's state, shared by its connections.
struct Server {
    Dispatcher& dispatcher;
    core::EventBus& events;
    BridgeOptions options;
    PluginHandler plugin_handler;
    std::string token;
    // The process's runtime: sockets and timers on its io_context; parsing
    // bodies and running commands (some of which wait for a person, as a
    // file dialog does) on its worker pool, never on the socket threads.
    runtime::Runtime& runtime;
    asio::io_context& io;
    // The acceptor and its back-off timer are touched on this strand only.
    asio::strand<asio::io_context::executor_type> accept_strand;
    std::optional<tcp::acceptor> acceptor;
    asio::steady_timer accept_timer;
    std::uint16_t bound_port = 0;
    std::atomic<bool> running{false};
    int subscription = 0;

    // Guards `clients`, the open event sessions; under it an event is only posted to each session's strand.
    std::mutex clients_mutex;
    std::list<std::shared_ptr<EventSession>> clients;

    // Every open connection, oldest first. Guarded by connections_mutex.
    std::mutex connections_mutex;
    std::list<std::weak_ptr<Connection>> connections;
    std::size_t open_connections = 0;

    // Connections, sessions and handlers of the acceptor still pending: each
    // references this server, so stop() waits for the count to reach 0.
    std::mutex active_mutex;
    std::condition_variable active_cv;
    int active = 0;

    Server(Dispatcher& d, core::EventBus& e, BridgeOptions o)
        : dispatcher(d),
          events(e),
          options(std::move(o)),
          runtime(d.runtime()),
          io(runtime.io()),
          accept_strand(asio::make_strand(io)),
          accept_timer(accept_strand) {
        token = core::to_hex(core::random_bytes(32));
    }

    void add_active() {
        std::lock_guard lock(active_mutex);
        ++active;
    }
    void remove_active() {
        std::lock_guard lock(active_mutex);
        if (--active == 0) active_cv.notify_all();
    }

    bool also_localhost() const { return options.host == "127.0.0.1"; }

    std::string csp() const {
        std::string p = std::to_string(bound_port);
        std::string self_ws = "ws://" + options.host + ":" + p;
        if (also_localhost()) self_ws += " ws://localhost:" + p;
        return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
               "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' " +
               self_ws + " https://" + options.api_host + " https://*." + options.maker_domain + " wss://*." +
               options.maker_domain + "; form-action 'self'";
    }

    bool host_ok(std::string_view host) const {
        std::string p = std::to_string(bound_port);
        return host == options.host + ":" + p || (also_localhost() && host == "localhost:" + p);
    }
    bool origin_ok(std::string_view origin) const {
        std::string p = std::to_string(bound_port);
        return origin == "http://" + options.host + ":" + p || (also_localhost() && origin == "http://localhost:" + p);
    }

    std::size_t body_limit_for(std::string_view command) const {
        for (const auto& large : kLargeBodies)
            if (command == large.command) return std::max(options.max_body, large.limit);
        return options.max_body;
    }
    // The command's own refusal of a body of `length`, when it has one.
    std::optional<core::CommandError> refusal_of_length(std::string_view command, std::uint64_t length) const {
        for (const auto& large : kLargeBodies) {
            if (command != large.command || !large.judge_length) continue;
            try {
                large.judge_length(static_cast<std::int64_t>(std::min<std::uint64_t>(length, INT64_MAX)));
            } catch (const core::CommandError& e) {
                return e;
            } catch (const std::exception& e) {
                // A judge that fails for a reason of its own refuses nothing:
                // the body is read and its command judges it.
                if (auto refusal = db::coded_refusal_of(e)) return refusal;
                core::log_error("[bridge] {} could not judge a body of {} bytes: {}", command, length, e.what());
            }
        }
        return std::nullopt;
    }

    std::shared_ptr<BodyBudget> large_bodies = std::make_shared<BodyBudget>();

    void broadcast(const std::string& name, const core::Json& payload);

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
        http::response<http::string_body> res{http::status::ok, version};
        common_headers(res);
        res.set(http::field::content_type, "application/json");
        res.body() = core::answer_body(a);
        res.keep_alive(keep_alive);
        res.prepare_payload();
        return res;
    }

    // A result the command wrote as text, moved (not copied) into the body
    // between the answer object's opening and closing.
    std::shared_ptr<http::response<PiecesBody>> written_answer(std::string text, unsigned version, bool keep_alive) {
        auto res = std::make_shared<http::response<PiecesBody>>(http::status::ok, version);
        common_headers(*res);
        res->set(http::field::content_type, "application/json");
        res->body().reserve(3);
        res->body().emplace_back("{\"ok\":");
        res->body().push_back(std::move(text));
        res->body().emplace_back("}");
        res->keep_alive(keep_alive);
        res->prepare_payload();
        return res;
    }

    // A result's bytes as they are, its record's other fields in a header.
    std::shared_ptr<http::response<http::vector_body<std::uint8_t>>> raw_answer(core::RawBytes raw, unsigned version,
                                                                                bool keep_alive) {
        auto res = std::make_shared<http::response<http::vector_body<std::uint8_t>>>(http::status::ok, version);
        common_headers(*res);
        res->set(http::field::content_type, core::kBytesType);
        res->set(core::kFieldsHeader, raw.fields);
        res->body() = std::move(raw.bytes);
        res->keep_alive(keep_alive);
        res->prepare_payload();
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

    core::Answer run_command(const std::string& name, http::request<http::string_body>& req,
                             std::function<void(core::Answer)>& done);

    // Connection bookkeeping: a new connection beyond the cap takes the place
    // of the oldest one that has not yet shown the token; when every place is
    // held by the token's holder, the new one is refused.
    bool admit(const std::shared_ptr<Connection>& c);
    void forget(std::list<std::weak_ptr<Connection>>::iterator entry);
    void evict_oldest_stranger();
    // The oldest connection that has not shown the token and is not already
    // being closed, marked as being closed. Under connections_mutex.
    std::shared_ptr<Connection> pick_stranger(std::vector<std::shared_ptr<Connection>>& seen);

    void do_accept();
    void on_accept(beast::error_code ec, tcp::socket socket);
};

// Counts a connection as open for its whole life. Declared first in the
// connection, it ends last: the socket is closed (which uses the server's
// io_context) before the count lets stop() return and the server go away.
struct ActiveMark {
    Server& server;
    explicit ActiveMark(Server& s) : server(s) { server.add_active(); }
    ~ActiveMark() { server.remove_active(); }
    ActiveMark(const ActiveMark&) = delete;
    ActiveMark& operator=(const ActiveMark&) = delete;
};

// One HTTP connection: reads a head, judges it, then reads the body within
// the limit its command allows, answers, and waits for the next request.
struct Connection : std::enable_shared_from_this<Connection> {
    ActiveMark mark;
    Server& server;
    beast::tcp_stream stream;
    asio::any_io_executor strand;  // the stream's own, kept for after it moved to a WebSocket
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    // Set once a request showed the token: such a connection is the page's
    // own and is never pushed out for a newcomer.
    std::atomic<bool> trusted{false};
    // Set when the connection was picked to make room; it is closing.
    std::atomic<bool> evicted{false};
    bool upgraded = false;         // the socket now belongs to an EventSession
    std::unique_ptr<char[]> sink;  // what a lingering connection reads and drops
    std::list<std::weak_ptr<Connection>>::iterator entry;
    bool listed = false;
    // This request's share of the large-body budget, held until its command
    // has answered; the wait for it.
    std::shared_ptr<BodyBudget::Reservation> reserved;
    asio::steady_timer budget_timer{strand};
    std::chrono::steady_clock::time_point budget_deadline;
    std::chrono::steady_clock::time_point body_deadline;  // the whole body's limit
    std::chrono::steady_clock::time_point body_began;     // when its first byte was awaited

    Connection(Server& s, tcp::socket socket)
        : mark(s), server(s), stream(std::move(socket)), strand(stream.get_executor()) {}
    ~Connection() {
        if (listed) server.forget(entry);
    }

    // Closes from any thread; the socket is touched only on its own strand.
    void close_soon() {
        asio::post(strand, [self = shared_from_this()] { self->close(); });
    }
    void close() {
        if (upgraded) return;
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.close();
    }

    void read_head() {
        parser.emplace();
        parser->header_limit(kHeadLimit);
        // The body's limit depends on the command the head names: it is
        // judged once the head is in, before any of the body is read.
        parser->body_limit(boost::none);
        // Covers the pause before the next request as well as its arrival.
        stream.expires_after(trusted ? server.options.idle_timeout : server.options.head_timeout);
        http::async_read_header(stream, buffer, *parser,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec) return close();
        auto& req = parser->get();
        unsigned version = req.version();
        // A request names its host once (HTTP/1.1): of two Host fields, the
        // check below and whatever reads the head later might each take
        // another one.
        if (req.count(http::field::host) > 1) return refuse(version, http::status::bad_request);
        std::string host(req[http::field::host]);
        std::string origin(req[http::field::origin]);
        std::string_view target = req.target();
        // Who may call: the right Host, the same Origin, and the token. All of
        // it is in the head, so a stranger's body is never read.
        if (!server.host_ok(host) || (!origin.empty() && !server.origin_ok(origin))) return refuse(version);
        std::string path(target.substr(0, target.find('?')));
        // The token comes in a header, or (the page's events socket, on which
        // a browser sets no header) as an offered subprotocol, or once in the
        // launch URL, which is answered with the interface (it takes the token
        // from its address into its storage). Nothing a browser sends by
        // itself (a cookie, say) carries it.
        std::optional<bool> right_token;
        const bool launch = req.method() == http::verb::get && path == "/";
        if (auto t = launch ? query_param(target, "token") : std::nullopt) {
            right_token = same_secret(*t, server.token);
        } else if (auto h = req.find("X-Talvenora-Token"); h != req.end()) {
            right_token = same_secret(h->value(), server.token);
        } else if (path == "/events") {
            for (const auto& p : offered_protocols(req)) {
                if (!p.starts_with(kTokenProtocolPrefix)) continue;
                right_token = same_secret(std::string_view(p).substr(kTokenProtocolPrefix.size()), server.token);
                break;
            }
        }
        if (right_token == false) return refuse(version);
        if (right_token) {
            trusted = true;
        } else if (!serves_strangers(req, path)) {
            return refuse(version);
        }

        std::size_t limit = server.options.max_body;
        std::optional<core::CommandError> refusal;
        if (path.starts_with("/ipc/")) {
            const std::string command = url_decode(path.substr(5));
            limit = server.body_limit_for(command);
            if (auto announced = parser->content_length()) refusal = server.refusal_of_length(command, *announced);
        }
        if (refusal) return answer_too_large(*refusal, http::status::ok);
        read_body_then([self = shared_from_this()] { self->on_request(); }, limit);
    }

    template <class Next>
    void read_body_then(Next next, std::size_t limit) {
        if (parser->is_done()) return next();
        if (auto announced = parser->content_length(); announced && *announced > limit) return answer_too_large();
        // A body larger than the common limit waits for its share of the
        // budget before any of it is read.
        const std::size_t body = parser->content_length() ? static_cast<std::size_t>(*parser->content_length()) : limit;
        if (body > server.options.max_body) {
            budget_deadline = std::chrono::steady_clock::now() + server.options.body_timeout;
            return reserve_then(std::move(next), limit, 2 * body);
        }
        read_body(std::move(next), limit);
    }

    template <class Next>
    void reserve_then(Next next, std::size_t limit, std::size_t bytes) {
        if ((reserved = server.large_bodies->take(bytes))) return read_body(std::move(next), limit);
        if (std::chrono::steady_clock::now() >= budget_deadline) return answer_too_large();
        budget_timer.expires_after(kBudgetRetry);
        budget_timer.async_wait(
            [self = shared_from_this(), next = std::move(next), limit, bytes](beast::error_code ec) mutable {
                if (ec) return self->close();
                self->reserve_then(std::move(next), limit, bytes);
            });
    }

    template <class Next>
    void read_body(Next next, std::size_t limit) {
        parser->body_limit(limit);
        body_began = std::chrono::steady_clock::now();
        body_deadline = body_began + server.options.body_timeout;
        const auto length = parser->content_length();
        if (length && *length > server.options.max_body && !parser->chunked())
            return read_large_body(std::move(next), static_cast<std::size_t>(*length));
        read_body_part(std::move(next));
    }

    // Each wait for more of a body lasts at most the idle time (and never
    // past the body's own limit): a body that stalls is cut, so that it holds
    // neither its connection nor its share of the large-body budget.
    void expire_body_wait() {
        const auto idle = std::chrono::steady_clock::now() + server.options.body_idle_timeout;
        stream.expires_at(std::min(idle, body_deadline));
    }

    // Whether a body holding a share of the large-body budget, with `have`
    // of its bytes in, has fallen below the floor rate after its grace.
    bool trickling(std::size_t have) const {
        if (!reserved) return false;
        const auto grace = server.options.body_idle_timeout;
        const auto spent = std::chrono::steady_clock::now() - body_began;
        if (spent <= grace) return false;
        const double seconds = std::chrono::duration<double>(spent - grace).count();
        return static_cast<double>(have) < seconds * static_cast<double>(server.options.large_body_floor_rate);
    }

    template <class Next>
    void read_body_part(Next next) {
        if (trickling(parser->get().body().size())) return close();
        expire_body_wait();
        http::async_read_some(
            stream, buffer, *parser,
            [self = shared_from_this(), next = std::move(next)](beast::error_code ec, std::size_t) mutable {
                if (ec == http::error::body_limit) return self->answer_too_large();
                if (ec) return self->close();
                if (self->parser->is_done()) return next();
                self->read_body_part(std::move(next));
            });
    }

    // A large body of a declared length (already judged against its limit)
    // is read straight into the request's body, as much at a time as the
    // socket holds. The parser's own reading takes 64 KiB a step, each step
    // with its own wake-up, timer and hand-over between threads: seconds of
    // processor time for a file of 100 MiB. The body grows a step at a time
    // as its bytes arrive: a declared length alone commits no memory.
    template <class Next>
    void read_large_body(Next next, std::size_t length) {
        std::string& body = parser->get().body();
        const std::size_t have = std::min(buffer.size(), length);
        body.resize(have);
        asio::buffer_copy(asio::buffer(body.data(), have), buffer.data());
        buffer.consume(have);
        read_large_step(std::move(next), length, have);
    }

    template <class Next>
    void read_large_step(Next next, std::size_t length, std::size_t have) {
        if (have == length) return next();
        if (trickling(have)) return close();
        std::string& body = parser->get().body();
        const std::size_t step = std::min(kLargeBodyStep, length - have);
        if (body.capacity() < have + step) {
            // Doubling, but never past the declared length.
            body.reserve(std::min(length, std::max(have + step, 2 * body.capacity())));
        }
        body.resize(have + step);
        expire_body_wait();
        stream.async_read_some(asio::buffer(body.data() + have, step),
                               [self = shared_from_this(), next = std::move(next), length, have](
                                   beast::error_code ec, std::size_t n) mutable {
                                   if (ec) return self->close();
                                   self->parser->get().body().resize(have + n);
                                   self->read_large_step(std::move(next), length, have + n);
                               });
    }

    // Without the token, only the interface's own files: the page must load
    // before it can read the token from its storage. They are the program's
    // (any user of this machine can read the program itself) and hold nothing
    // of the practice. Commands, the command list and events need the token,
    // and a request with a body is refused on its head.
    static bool serves_strangers(const http::request<http::string_body>& req, std::string_view path) {
        if (req.method() != http::verb::get && req.method() != http::verb::head) return false;
        if (path == "/ipc" || path.starts_with("/ipc/") || path == "/events") return false;
        if (req.chunked()) return false;
        auto length = req.find(http::field::content_length);
        return length == req.end() || length->value() == "0";
    }

    // 403 (or `status`) with no detail, the connection closed after it.
    void refuse(unsigned version, http::status status = http::status::forbidden) {
        auto res = std::make_shared<http::response<http::string_body>>(server.plain(status, version, false));
        write_then_linger(res);
    }

    // A body past the limit is not read, but the call still gets an answer:
    // 413 with the error text. A body its command refuses by its declared
    // length is not read either: it gets the command's own answer.
    void answer_too_large(const core::CommandError& refusal = core::refusal("REQUEST_TOO_LARGE"),
                          http::status status = http::status::payload_too_large) {
        reserved.reset();
        unsigned version = parser->get().version();
        auto res = std::make_shared<http::response<http::string_body>>(
            server.json_answer(core::Answer::refused(refusal), version ? version : 11, false));
        res->result(status);
        write_then_linger(res);
    }

    // Sends a final answer, then reads and drops what the client still sends
    // for a short while, so that closing does not reset the connection under
    // the answer. Nothing read is kept.
    void write_then_linger(std::shared_ptr<http::response<http::string_body>> res) {
        stream.expires_after(server.options.body_timeout);
        http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            beast::error_code ignored;
            self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->stream.expires_after(kLingerTime);
            self->drain();
        });
    }
    void drain() {
        constexpr std::size_t kSinkBytes = 16384;
        if (!sink) sink = std::make_unique<char[]>(kSinkBytes);
        stream.async_read_some(asio::buffer(sink.get(), kSinkBytes),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   if (ec) return self->close();
                                   self->drain();
                               });
    }

    template <class Response>
    void write(std::shared_ptr<Response> res) {
        reserved.reset();
        bool keep = res->keep_alive();
        stream.expires_after(server.options.body_timeout);
        http::async_write(stream, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
            if (ec || !keep) return self->close();
            self->read_head();
        });
    }

    void on_request();
};

// One connected /events WebSocket. The event bus fills its queue from any
// thread; its strand writes one message at a time.
struct EventSession : std::enable_shared_from_this<EventSession> {
    ActiveMark mark;
    Server& server;
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::string> queue;  // touched on the strand only
    std::string writing_now;
    bool writing = false;
    bool open = false;
    bool closed = false;

    EventSession(Server& s, beast::tcp_stream stream) : mark(s), server(s), ws(std::move(stream)) {}

    void push(std::string message) {
        asio::post(ws.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
            if (self->closed) return;
            if (self->queue.size() > 10000)
                self->queue.pop_front();  // a stalled page must not grow memory without bound
            self->queue.push_back(std::move(message));
            self->write_next();
        });
    }
    void close_soon() {
        asio::post(ws.get_executor(), [self = shared_from_this()] { self->finish(); });
    }

    void start(http::request<http::string_body> req) {
        // Subscribed before the handshake is answered, so that no event
        // emitted after the page sees the connection open is lost.
        {
            std::lock_guard lock(server.clients_mutex);
            server.clients.push_back(shared_from_this());
        }
        beast::get_lowest_layer(ws).expires_never();
        // Pings keep a live page's connection open; a page that went away
        // without closing is dropped after the idle time.
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.text(true);
        ws.read_message_max(kEventsMessageMax);
        // A browser's socket offered the events protocol (beside the token's)
        // and opens only when the answer names it.
        const auto offered = offered_protocols(req);
        if (std::find(offered.begin(), offered.end(), kEventsProtocol) != offered.end()) {
            ws.set_option(websocket::stream_base::decorator(
                [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, kEventsProtocol); }));
        }
        auto shared_req = std::make_shared<http::request<http::string_body>>(std::move(req));
        ws.async_accept(*shared_req, [self = shared_from_this(), shared_req](beast::error_code ec) {
            if (ec) return self->finish();
            self->open = true;
            self->write_next();
            self->read_next();
        });
    }

    // The page sends nothing; reading only notices it going away. A message
    // larger than a control frame ends the connection unread.
    void read_next() {
        auto buffer = std::make_shared<beast::flat_buffer>();
        ws.async_read(*buffer, [self = shared_from_this(), buffer](beast::error_code ec, std::size_t) {
            if (ec) return self->finish();
            self->read_next();
        });
    }

    void write_next() {
        if (!open || writing || closed || queue.empty()) return;
        writing = true;
        writing_now = std::move(queue.front());
        queue.pop_front();
        ws.async_write(asio::buffer(writing_now), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing = false;
            if (ec) return self->finish();
            self->write_next();
        });
    }

    void finish() {
        if (closed) return;
        closed = true;
        queue.clear();
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws).close();
        std::lock_guard lock(server.clients_mutex);
        server.clients.remove(shared_from_this());
    }
};

void Connection::on_request() {
    auto& req = parser->get();
    bool keep = req.keep_alive();
    unsigned version = req.version();
    std::string_view target = req.target();
    std::string path(target.substr(0, target.find('?')));

    if (path == "/events" && websocket::is_upgrade(req)) {
        // The socket moves to the WebSocket session; this connection ends here.
        stream.expires_never();
        upgraded = true;
        auto session = std::make_shared<EventSession>(server, std::move(stream));
        session->start(parser->release());
        return;
    }
    if (path == "/ipc") {
        // The names of the program's own commands, so that the interface
        // leaves alone a feature whose commands this build does not have
        // instead of calling them to fail.
        if (req.method() != http::verb::get) {
            return write(std::make_shared<http::response<http::string_body>>(
                server.plain(http::status::method_not_allowed, version, keep)));
        }
        std::vector<std::string> names = server.dispatcher.registry().names();
        std::sort(names.begin(), names.end());
        return write(std::make_shared<http::response<http::string_body>>(
            server.json_answer(core::Answer::success(core::Json(names)), version, keep)));
    }
    if (path.starts_with("/ipc/")) {
        if (req.method() != http::verb::post) {
            return write(std::make_shared<http::response<http::string_body>>(
                server.plain(http::status::method_not_allowed, version, keep)));
        }
        // The body is parsed and the command run away from the socket threads;
        // the answer comes back to this connection's strand. A command that
        // touches no database is read as quick work, so it never waits for
        // a worker behind database work.
        stream.expires_never();
        auto request = std::make_shared<http::request<http::string_body>>(parser->release());
        std::string name = url_decode(std::string_view(path).substr(5));
        const bool quick = Dispatcher::touches_no_database(name);
        // The body's share of the budget goes with the call and comes back
        // when the command has answered.
        auto call = [self = shared_from_this(), request, name = std::move(name), version, keep,
                     reserved = std::move(reserved)]() mutable {
            const bool raw_wanted = core::accepts_raw_bytes((*request)[http::field::accept]);
            std::function<void(core::Answer)> done = [self, version, keep, raw_wanted,
                                                      reserved](core::Answer answer) mutable {
                reserved.reset();
                if (raw_wanted && answer.ok && !answer.text) {
                    if (auto raw = core::take_raw_bytes(answer.value)) {
                        auto res = self->server.raw_answer(std::move(*raw), version, keep);
                        asio::post(self->strand, [self, res] { self->write(res); });
                        return;
                    }
                }
                if (answer.ok && answer.text) {
                    auto res = self->server.written_answer(std::move(*answer.text), version, keep);
                    asio::post(self->strand, [self, res] { self->write(res); });
                    return;
                }
                auto res = std::make_shared<http::response<http::string_body>>(
                    self->server.json_answer(answer, version, keep));
                asio::post(self->strand, [self, res] { self->write(res); });
            };
            auto immediate = self->server.run_command(name, *request, done);
            request.reset();  // the body may be large: let it go before the answer is written
            if (done) done(std::move(immediate));
        };
        if (quick)
            server.runtime.spawn_quick(std::move(call), "bridge call");
        else
            server.runtime.spawn_work(std::move(call), "bridge call");
        return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        return write(std::make_shared<http::response<http::string_body>>(
            server.plain(http::status::method_not_allowed, version, keep)));
    }
    bool br = accepts_brotli(req[http::field::accept_encoding]);
    auto res = server.serve_asset(target, br, version, keep);
    if (req.method() == http::verb::head) {
        auto head = std::make_shared<http::response<http::empty_body>>(res.result(), version);
        for (const auto& f : res) head->set(f.name_string(), f.value());
        head->keep_alive(keep);
        return write(head);
    }
    write(std::make_shared<http::response<http::string_body>>(std::move(res)));
}

void Server::broadcast(const std::string& name, const core::Json& payload) {
    core::Json msg = core::Json::object();
    msg["event"] = name;
    msg["payload"] = payload;
    std::string text = core::dump_compact(msg);
    std::lock_guard lock(clients_mutex);
    for (auto& c : clients) c->push(text);
}

// Answers at once, or hands `done` on and answers later: when the command runs
// as a task, `done` is moved out and left empty and the answer returned here
// is not used.
core::Answer Server::run_command(const std::string& name, http::request<http::string_body>& req,
                                 std::function<void(core::Answer)>& done) {
    core::Payload payload;
    auto ctype = req[http::field::content_type];
    bool json = ctype.empty() || ctype.starts_with("application/json");
    // A file as the raw body, its command's other arguments beside it in a
    // header (or the query): the arguments are read as a JSON object.
    auto args_header = req.find(core::kArgsHeader);
    auto args_query = args_header == req.end() ? query_param(req.target(), "args") : std::nullopt;
    if (ctype.starts_with(core::kBytesType) && (args_header != req.end() || args_query)) {
        try {
            payload.value = core::raw_arguments(args_query ? *args_query : std::string_view(args_header->value()));
        } catch (const core::CommandError& e) {
            return core::Answer::refused(e);
        }
        payload.raw = std::move(req.body());
        for (const auto& f : req) {
            std::string n(f.name_string());
            for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            payload.headers[n] = std::string(f.value());
        }
    } else if (!json) {
        payload.is_raw = true;
        payload.raw = std::move(req.body());
        for (const auto& f : req) {
            std::string n(f.name_string());
            for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            payload.headers[n] = std::string(f.value());
        }
    } else if (!req.body().empty()) {
        try {
            payload.value = core::parse_strict(req.body(), tree_budget(req.body().size()));
        } catch (const core::JsonError& e) {
            return core::Answer::refused(core::refusal("REQUEST_COULD_NOT_READ", {e.what()}));
        }
        // The arguments hold all the body said: its text, up to some hundred
        // MiB for an image or a file, is let go before the command runs.
        std::string().swap(req.body());
        // A payload that is not an object counts as an object without keys.
        if (!payload.value.is_object()) payload.value = core::Json::object();
    }
    if (name.starts_with("plugin:")) {
        if (plugin_handler) {
            if (auto a = plugin_handler(name, payload)) return *a;
        }
        return core::Answer::refused(core::refusal("PLUGIN_COMMAND_NOT_ALLOWED", {name}));
    }
    dispatcher.invoke(name, std::move(payload), std::move(done));
    done = nullptr;
    return {};
}

bool Server::admit(const std::shared_ptr<Connection>& c) {
    std::shared_ptr<Connection> victim;             // released after the lock: its end takes the lock too
    std::vector<std::shared_ptr<Connection>> seen;  // likewise
    std::lock_guard lock(connections_mutex);
    if (open_connections >= options.max_connections) {
        victim = pick_stranger(seen);
        if (!victim) return false;
        victim->close_soon();
    }
    c->entry = connections.insert(connections.end(), c);
    c->listed = true;
    ++open_connections;
    return true;
}

std::shared_ptr<Connection> Server::pick_stranger(std::vector<std::shared_ptr<Connection>>& seen) {
    for (auto& w : connections) {
        auto other = w.lock();
        if (!other) continue;
        if (!other->trusted && !other->evicted.exchange(true)) return other;
        // A connection may be ending on another thread: should this be its
        // last reference, its end (which takes the lock) runs after the
        // caller lets the lock go, not here under it.
        seen.push_back(std::move(other));
    }
    return nullptr;
}

void Server::forget(std::list<std::weak_ptr<Connection>>::iterator entry) {
    std::lock_guard lock(connections_mutex);
    connections.erase(entry);
    --open_connections;
}

void Server::evict_oldest_stranger() {
    std::shared_ptr<Connection> victim;             // released after the lock: its end takes the lock too
    std::vector<std::shared_ptr<Connection>> seen;  // likewise
    std::lock_guard lock(connections_mutex);
    victim = pick_stranger(seen);
    if (victim) victim->close_soon();
}

// On the accept strand. Each pending handler holds a mark, so stop() waits
// for it (it references this server) before the server can go away.
void Server::do_accept() {
    if (!running) return;
    acceptor->async_accept(asio::make_strand(io),
                           [this, mark = std::make_unique<ActiveMark>(*this)](
                               beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Server::on_accept(beast::error_code ec, tcp::socket socket) {
    if (!running || ec == asio::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors (or memory): the waiting connection stays in the
        // queue, so accepting again at once would only spin. Make room by
        // closing a stranger's connection and try again after a pause.
        evict_oldest_stranger();
        accept_timer.expires_after(kAcceptBackOff);
        accept_timer.async_wait([this, mark = std::make_unique<ActiveMark>(*this)](beast::error_code wait_ec) {
            if (!wait_ec) do_accept();
        });
        return;
    }
    try {
        auto c = std::make_shared<Connection>(*this, std::move(socket));
        if (admit(c)) {
            c->read_head();
        } else {
            c->close();
        }
    } catch (const std::exception&) {
        // No memory for the connection: it is closed unanswered (the socket
        // closes with it) and the server goes on.
    }
    do_accept();
}

}  // namespace

struct Bridge::Impl : Server {
    using Server::Server;
};

Bridge::Bridge(Dispatcher& dispatcher, core::EventBus& events, BridgeOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, events, std::move(options))) {}

// Only a failure to allocate or to post to the server's own executor can
// throw here, and the program then ends: a bridge left half stopped would
// keep serving from freed state.
Bridge::~Bridge() {  // NOLINT(bugprone-exception-escape)
    stop();
    // A connection still waiting for a long command when stop() gave up keeps
    // using the server's state; the program is ending, so that state is left
    // to it rather than freed under it.
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->active_mutex);
        if (impl_->active == 0) return;
    }
    // Guards `kept`.
    static std::mutex kept_mutex;
    // Reachable for the rest of the process.
    static auto* kept = new std::vector<Impl*>();  // NOLINT(bugprone-unhandled-exception-at-new): as above
    std::lock_guard lock(kept_mutex);
    kept->push_back(impl_.release());
}

void Bridge::set_plugin_handler(PluginHandler handler) {
    impl_->plugin_handler = std::move(handler);
}

void Bridge::start() {
    beast::error_code address_ec;
    auto address = asio::ip::make_address(impl_->options.host, address_ec);
    if (address_ec || !address.is_loopback()) {
        address = asio::ip::make_address("127.0.0.1");
        impl_->options.host = "127.0.0.1";
    }
    auto try_bind = [&](std::uint16_t port) -> bool {
        tcp::acceptor a(impl_->accept_strand);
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
    auto bind_any = [&] { return (impl_->options.port != 0 && try_bind(impl_->options.port)) || try_bind(0); };
    if (!bind_any() && impl_->options.host != "127.0.0.1") {
        core::log_warn("[bridge] {} cannot be served; serving 127.0.0.1", impl_->options.host);
        address = asio::ip::make_address("127.0.0.1");
        impl_->options.host = "127.0.0.1";
        if (!bind_any()) throw std::runtime_error("The interface server could not listen on 127.0.0.1.");
    } else if (!impl_->acceptor) {
        throw std::runtime_error("The interface server could not listen on 127.0.0.1.");
    }
    impl_->bound_port = impl_->acceptor->local_endpoint().port();
    impl_->subscription = impl_->events.subscribe(
        [impl = impl_.get()](const std::string& name, const core::Json& payload) { impl->broadcast(name, payload); });
    impl_->running = true;
    asio::post(impl_->accept_strand,
               [impl = impl_.get(), mark = std::make_unique<ActiveMark>(*impl_)] { impl->do_accept(); });
}

void Bridge::stop() {
    if (!impl_ || !impl_->running.exchange(false)) return;
    impl_->events.unsubscribe(impl_->subscription);
    asio::post(impl_->accept_strand, [impl = impl_.get(), mark = std::make_unique<ActiveMark>(*impl_)] {
        beast::error_code ec;
        impl->acceptor->close(ec);
        impl->accept_timer.cancel();
    });
    {
        std::lock_guard lock(impl_->clients_mutex);
        for (auto& c : impl_->clients) c->close_soon();
    }
    {
        std::vector<std::shared_ptr<Connection>> open;  // released after the lock: their end takes it too
        std::lock_guard lock(impl_->connections_mutex);
        for (auto& w : impl_->connections) {
            if (auto c = w.lock()) {
                c->close_soon();
                open.push_back(std::move(c));
            }
        }
    }
    // Connections, calls in flight (they hold their connection) and the
    // acceptor's handlers reference the server; wait for them to end before
    // it goes away. The io_context and the workers are the runtime's and
    // keep running: what is still open after the wait goes on using the
    // server, which the destructor then leaves in place.
    std::unique_lock lock(impl_->active_mutex);
    impl_->active_cv.wait_for(lock, impl_->options.stop_wait, [&] { return impl_->active == 0; });
}

std::uint16_t Bridge::port() const {
    return impl_->bound_port;
}

std::string Bridge::launch_url() const {
    return "http://" + impl_->options.host + ":" + std::to_string(impl_->bound_port) + "/?token=" + impl_->token;
}

}  // namespace talvenora::app
