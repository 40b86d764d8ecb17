/*
 * Runs HTTP exchanges over a libcurl easy handle and turns each outcome into an HttpReply or an
 * HttpFailure. Both send and stream go through perform, which resets the handle, sets up the
 * request and gives libcurl two callbacks that fill a Transfer on perform's stack. The header
 * callback records status, fields and the end of the head; the body callback relies on that status
 * to choose between collecting bytes and feeding the caller's sink. Reply text is made valid UTF-8
 * by way of the charset in the content type. Successive calls share the handle without a lock, so
 * calls on one client must not overlap.
 */
#include "cloud/http_client.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>

#include "cloud/curl_library.hpp"
#include "core/text.hpp"

namespace talvenora::cloud {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trim_ascii(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
    return std::string(s.substr(a, b - a));
}

// A header field value is visible characters, blanks, tabs and non-ASCII bytes:
// no control character (CR and LF would split the header, NUL cut it) and no DEL.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
        // so non-ASCII values would be refused without this cast.
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

// What one perform call shares with its callbacks through libcurl's user pointer. It has to
// outlive easy_perform. An exception is parked in failure because it must not unwind through
// libcurl's C frames.
struct Transfer {
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // of the latest head
    long status = 0;
    bool head_done = false;  // the final reply head has been read
    // Streaming: the body of a 2xx answer goes to `sink` instead of `body`.
    const HttpClient::Sink* sink = nullptr;
    const HttpClient::Progress* progress = nullptr;
    CURL* curl = nullptr;
    std::uint64_t received = 0;
    std::exception_ptr failure;  // what the sink or the progress callback threw
};

// Returning anything but size * n makes libcurl end the transfer with a write error. Without a
// sink, or with a status outside 200 to 299, the bytes collect in body, so a 404 on a download
// still hands its body to the caller.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->sink || t->status < 200 || t->status > 299) {
        t->body.append(data, size * n);
        return size * n;
    }
    try {
        (*t->sink)(std::string_view(data, size * n));
        // Counted once the sink has returned, so a chunk on which it threw is not reported as
        // received.
        t->received += size * n;
        // Both tests are needed: the pointer may be null, and the std::function behind it may be
        // empty, which would throw when called.
        if (t->progress && *t->progress) {
            // libcurl gives -1 for an unknown length; that and 0 both reach the callback as total
            // 0.
            curl_off_t length = -1;
            curl_library().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            (*t->progress)(t->received, length > 0 ? static_cast<std::uint64_t>(length) : 0);
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;  // ends the transfer
    }
    return size * n;
}

// libcurl calls this once per header line, line end included and without a terminating NUL, hence
// the explicit length.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim (1xx) head may come before the final one.
        t->head_done = false;
        t->content_type.clear();
        t->headers.clear();
        // In "HTTP/1.1 200 OK" the three characters after the first blank are "200".
        auto sp = line.find(' ');
        if (sp != std::string_view::npos)
            t->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return size * n;
    }
    std::string trimmed = trim_ascii(line);
    if (trimmed.empty()) {
        // The blank line closes a head, but after a 1xx status the final head is still to come.
        // perform uses this flag to tell a Body failure from an earlier one.
        if (t->status >= 200 || t->status == 0) t->head_done = true;
        return size * n;
    }
    auto colon = trimmed.find(':');
    // A line without a colon is dropped but reported as consumed, so the transfer goes on.
    if (colon == std::string::npos) return size * n;
    std::string name = lower(trim_ascii(trimmed.substr(0, colon)));
    std::string value = trim_ascii(trimmed.substr(colon + 1));
    // Has to be copied before the next statement moves value away.
    if (name == "content-type") t->content_type = value;
    t->headers.emplace_back(std::move(name), std::move(value));
    return size * n;
}

constexpr char32_t kReplacement = 0xFFFD;

// Valid UTF-8 passes unchanged; each maximal invalid subpart becomes U+FFFD.
std::string sanitize_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    while (i < in.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        // The lead byte narrows the range of the second byte: E0 and F0 raise the lower bound to
        // rule out overlong forms, ED lowers the upper one to exclude surrogates, and F4 does so
        // to stay within U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            core::append_utf8(out, kReplacement);
            ++i;
            continue;
        }
        std::size_t j = 1;
        bool ok = true;
        for (; j < static_cast<std::size_t>(len); ++j) {
            if (i + j >= in.size()) {
                ok = false;
                break;
            }
            unsigned char b = s[i + j];
            unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
            if (b < min || b > max) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // j is the count of bytes that fitted and is at least 1, so the loop advances. For E2
            // 82 41 it is 2: the first two bytes become one U+FFFD and 41 is then read as "A".
            core::append_utf8(out, kReplacement);
            i += j;
        }
    }
    return out;
}

// Decodes through iconv; false when the label is unknown to it.
bool iconv_decode(std::string_view in, const std::string& label, std::string& out) {
    iconv_t cd = iconv_open("UTF-8", label.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char buf[4096];
    while (src_left > 0) {
        char* dst = buf;
        std::size_t dst_left = sizeof buf;
        std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (rc == static_cast<std::size_t>(-1)) {
            // E2BIG means that buf is full, not that the input is bad; its content was appended
            // above, so conversion resumes with an empty buffer.
            if (errno == E2BIG) continue;
            // Invalid or incomplete input: replace one byte and go on.
            core::append_utf8(out, kReplacement);
            // iconv leaves src at the start of the bad sequence, so without this step the loop
            // would meet the same bytes forever.
            ++src;
            --src_left;
            // Null arguments return the descriptor to its initial shift state, so the bad sequence
            // does not affect how later bytes are read.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return true;
}

}  // namespace

bool is_http_token(std::string_view s) {
    if (s.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

// Gives the first charset parameter, lowered and without surrounding quotes: `text/html;
// Charset="ISO-8859-1"` yields iso-8859-1.
std::string charset_of(std::string_view content_type) {
    std::string ct = lower(content_type);
    std::size_t pos = 0;
    while ((pos = ct.find(';', pos)) != std::string::npos) {
        ++pos;
        // For the last parameter the inner find returns npos; the oversized length is clipped by
        // substr to the end of the text.
        std::string param = trim_ascii(std::string_view(ct).substr(pos, ct.find(';', pos) - pos));
        if (param.rfind("charset=", 0) == 0) {
            std::string v = trim_ascii(param.substr(8));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

// An unknown label falls through to the last line. iconv's output passes the same UTF-8 filter as
// undecoded bytes.
std::string decode_text(std::string_view bytes, std::string_view charset) {
    std::string label = lower(charset);
    if (label.empty() || label == "utf-8" || label == "utf8") return sanitize_utf8(bytes);
    std::string out;
    if (iconv_decode(bytes, label, out)) return sanitize_utf8(out);
    return sanitize_utf8(bytes);
}

std::string HttpReply::text() const {
    return decode_text(body, charset_of(content_type));
}

// Only the wanted name is lowered here, because on_header already stored the others in lower case.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [n, v] : headers)
        if (n == wanted) return v;
    return std::nullopt;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
    try {
        handle_ = curl_library().easy_init();
    } catch (const std::exception& e) {
        throw HttpFailure(HttpFailureKind::Init, e.what());
    }
    if (!handle_) throw HttpFailure(HttpFailureKind::Init, "the transfer library could not create a handle");
}

HttpClient::~HttpClient() {
    if (handle_) curl_library().easy_cleanup(static_cast<CURL*>(handle_));
}

HttpReply HttpClient::send(const HttpRequest& request, std::optional<std::chrono::milliseconds> limit) {
    auto effective = timeout_;
    if (limit && *limit < effective) effective = *limit;
    // perform takes 0 to mean a stream without an overall limit, so a deadline already past
    // becomes 1 ms instead of an unbounded wait.
    if (effective.count() <= 0) effective = std::chrono::milliseconds(1);
    return perform(request, effective, std::chrono::milliseconds(0), nullptr, nullptr);
}

HttpReply HttpClient::stream(const HttpRequest& request, const Sink& sink, const Progress& progress,
                             std::chrono::milliseconds stall) {
    return perform(request, std::chrono::milliseconds(0), stall, &sink, &progress);
}

HttpReply HttpClient::perform(const HttpRequest& request, std::chrono::milliseconds whole,
                              std::chrono::milliseconds stall, const Sink* sink, const Progress* progress) {
    CURL* curl = static_cast<CURL*>(handle_);
    // Options from the previous call, such as CURLOPT_NOBODY after a HEAD, would otherwise apply
    // to this request too.
    curl_library().easy_reset(curl);

    if (!is_http_token(request.method)) throw HttpFailure(HttpFailureKind::Network, "invalid HTTP method");
    curl_slist* headers = nullptr;
    // Refers to the pointer itself, since the list is still empty here and grows below. The list
    // is freed on every way out, including the throws in the loop, and stays alive during the
    // transfer.
    struct SlistGuard {
        curl_slist*& list;
        ~SlistGuard() { curl_library().slist_free_all(list); }
    } guard{headers};

    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_http_token(name)) throw HttpFailure(HttpFailureKind::Network, "invalid HTTP header name");
        if (!valid_header_value(value)) throw HttpFailure(HttpFailureKind::Network, "invalid HTTP header value");
        if (lower(name) == "content-type") has_content_type = true;
        // "Name;" is curl's way of sending a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_library().slist_append(headers, line.c_str());
    }
    // Nothing is added for the body: no default form content type, no 100-continue.
    if (!has_content_type) headers = curl_library().slist_append(headers, "Content-Type:");
    // A name with a bare colon makes libcurl leave out a header it would add itself, unlike the
    // "Name;" form above.
    headers = curl_library().slist_append(headers, "Expect:");

    Transfer t;
    t.sink = sink;
    t.progress = progress;
    t.curl = curl;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_library().easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_library().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_library().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // A service on this machine is never reached through a proxy.
    curl_library().easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost");
    // Keeps libcurl from using signals for time-outs, which would be a hazard in a process with
    // several threads.
    curl_library().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_library().easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    if (whole.count() > 0) {
        curl_library().easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
    } else {
        // A stream has no overall limit: the head must come within the
        // client's time-out, and the body fails when it stalls.
        curl_library().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
        curl_library().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // The option counts whole seconds, so a stall of 1500 ms becomes 1. The floor of 1 matters
        // because 0 would switch the check off.
        curl_library().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                                   static_cast<long>(std::max<std::int64_t>(
                                       1, std::chrono::duration_cast<std::chrono::seconds>(stall).count())));
    }
    curl_library().easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_library().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_library().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_library().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_library().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_library().easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_library().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CURLOPT_CUSTOMREQUEST changes just the method word; without this option libcurl would wait
    // for a body that a HEAD reply does not carry.
    if (request.method == "HEAD") curl_library().easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.body) {
        // The explicit size lets a body contain NUL bytes. libcurl does not copy the data given
        // below, so request.body must stay unchanged until easy_perform returns.
        curl_library().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_library().easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    }

    CURLcode rc = curl_library().easy_perform(curl);
    // Nothing of the request may outlive this call in the handle.
    curl_library().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_library().easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_library().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    // Comes before the rc check because a throwing callback also makes libcurl report a write
    // error, which would hide the caller's own exception.
    if (t.failure) std::rethrow_exception(t.failure);
    if (rc != CURLE_OK) {
        std::string what = curl_library().easy_strerror(rc);
        if (errbuf[0]) what += std::string(": ") + errbuf;
        bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        // A time-out after the head is a Body failure with timed_out set; the Timeout kind is kept
        // for one before the head.
        if (t.head_done) throw HttpFailure(HttpFailureKind::Body, what).with_timeout(timed_out).with_status(t.status);
        throw HttpFailure(timed_out ? HttpFailureKind::Timeout : HttpFailureKind::Network, what)
            .with_timeout(timed_out);
    }
    long code = 0;
    curl_library().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    HttpReply reply;
    reply.status = code ? code : t.status;
    reply.content_type = std::move(t.content_type);
    reply.headers = std::move(t.headers);
    reply.body = std::move(t.body);
    return reply;
}

}  // namespace talvenora::cloud
