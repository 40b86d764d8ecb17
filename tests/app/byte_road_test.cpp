// Files through the real bridge on their raw road: the bytes as the request's
// body with the other arguments in a header, and back raw when the request
// accepts them; the JSON forms of the same commands beside them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "app/application.hpp"
#include "app/bridge.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "platform/file_grants.hpp"
#include "support/http_client.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using core::Json;
using talvenora::testing::http_request;
using talvenora::testing::HttpResponse;

namespace {

// Every byte value, then a run that is not a repetition of it.
std::string sample_bytes(std::size_t length, unsigned seed) {
    // The first 256 bytes are the values 0 to 255 in order, so zero bytes, line ends and bytes
    // above 127 are included as soon as length reaches 256. The seed changes just the part after
    // them: with seed 5, byte 256 is (256 * 31 + 5) & 0xff, which is 5.
    std::string out(length, '\0');
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(i < 256 ? i : (i * 31 + seed) & 0xff);
    return out;
}

// Builds the text of a JSON array with one decimal number per byte and no spaces, so it can be
// compared with an answer character for character. Empty input gives "[]".
std::string numbers(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        // The cast to unsigned char keeps high bytes positive: where char is signed, byte 0xff
        // would otherwise be written as -1 instead of 255.
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]";
}

// Member order matters: the bridge is built from the application's dispatcher and events, so
// application has to come before it. Members are destroyed in reverse, so the bridge goes first
// and the temporary home last.
struct ByteRoad : ::testing::Test {
    talvenora::testing::TempHome home;
    app::Application application;
    app::Bridge bridge{application.dispatcher, application.events, app::BridgeOptions{}};
    std::string token;
    std::uint16_t port = 0;
    std::string patient_id;

    // The database is opened before the bridge starts, and the port and token are read after that.
    // The patient is created last, because json_call needs both of them.
    void SetUp() override {
        db::open_database(std::nullopt, application.states, nullptr);
        bridge.start();
        port = bridge.port();
        auto url = bridge.launch_url();
        // The 6 is the length of "token=". Everything after it is taken, so the token has to be
        // the last part of the launch URL.
        token = url.substr(url.find("token=") + 6);
        auto created = json_call("create_patient", R"({"input":{"first_name":"Ana","last_name":"López"}})");
        patient_id = created.at("ok").at("id").get<std::string>();
    }

    // Returns the parsed answer whether it holds "ok" or "error", and doesn't look at the HTTP
    // status. Callers have to check which of the two they got.
    Json json_call(const std::string& command, const std::string& body) {
        auto r = http_request(port, "POST", "/ipc/" + command,
                              {{"X-Talvenora-Token", token}, {"Content-Type", "application/json"}}, body);
        return core::parse_strict(r.body);
    }
    // The file as the body, the arguments' JSON text in the header.
    HttpResponse raw_call(const std::string& command, const std::string& args, const std::string& body) {
        // No Accept header is sent, so the file goes up raw but the answer is read as JSON.
        return http_request(
            port, "POST", "/ipc/" + command,
            {{"X-Talvenora-Token", token}, {"Content-Type", "application/octet-stream"}, {"X-Talvenora-Args", args}},
            body);
    }
    // A JSON call whose answer is asked for raw.
    HttpResponse bytes_back(const std::string& command, const std::string& args) {
        // Accept names JSON beside the raw type because refusals and null come back as JSON.
        // Callers tell the two apart by the answer's content type.
        return http_request(port, "POST", "/ipc/" + command,
                            {{"X-Talvenora-Token", token},
                             {"Content-Type", "application/json"},
                             {"Accept", "application/octet-stream, application/json"}},
                            args);
    }
};

}  // namespace

TEST_F(ByteRoad, RawAndJsonUploadsStoreTheSameDocumentAndGiveTheSameBytesBack) {
    const std::string bytes = sample_bytes(70000, 5);
    // Both uploads share this text, so they differ just in how the file travels. It has no comma
    // at either end; each request adds its own around it.
    const std::string fields = R"("patient_id":")" + patient_id +
                               R"(","record_id":null,"appointment_id":null,"mime_type":"application/pdf",)"
                               R"("category":"lab_results")";
    Json by_json =
        json_call("upload_document", R"({"input":{"original_filename":"Informe médico.pdf",)" + fields +
                                         R"(,"description":"Análisis","file_data":)" + numbers(bytes) + "}}");
    // The header holds ASCII only: texts travel with their accents escaped.
    auto raw = raw_call(
        "upload_document",
        R"({"input":{"original_filename":"Informe m\u00e9dico.pdf",)" + fields + R"(,"description":"An\u00e1lisis"}})",
        bytes);
    ASSERT_EQ(raw.status, 200);
    Json by_raw = core::parse_strict(raw.body);
    ASSERT_TRUE(by_json.contains("ok")) << by_json.dump();
    ASSERT_TRUE(by_raw.contains("ok")) << raw.body;
    Json a = by_json.at("ok"), b = by_raw.at("ok");
    // Each upload makes its own document, yet attachment_id is among the fields compared below:
    // equal bytes end up under one attachment that both documents point to.
    EXPECT_NE(a.at("id"), b.at("id"));
    for (const char* key : {"patient_id", "original_filename", "file_type", "file_size", "mime_type", "category",
                            "description", "attachment_id", "sha256"}) {
        EXPECT_EQ(a.at(key), b.at(key)) << key;
    }
    EXPECT_EQ(b.at("original_filename"), "Informe médico.pdf");
    EXPECT_EQ(b.at("file_size"), bytes.size());
    EXPECT_EQ(b.at("sha256"), core::sha256_hex(bytes));

    // Both documents are read back in both forms, so what was uploaded as JSON must also come back
    // raw, and the other way round.
    for (const Json& doc : {a, b}) {
        const std::string args = R"({"id":")" + doc.at("id").get<std::string>() + R"("})";
        auto back = bytes_back("get_document_data", args);
        EXPECT_EQ(back.status, 200);
        EXPECT_EQ(back.header("content-type"), "application/octet-stream");
        // This command's result is nothing but the bytes, so no other fields are left for the
        // header and it holds an empty object.
        EXPECT_EQ(back.header("x-talvenora-fields"), "{}");
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print 70000 bytes twice.
        EXPECT_TRUE(back.body == bytes) << "raw bytes back";
        // Without Accept the answer is the array of numbers, as always.
        auto as_json = http_request(port, "POST", "/ipc/get_document_data", {{"X-Talvenora-Token", token}}, args);
        EXPECT_EQ(as_json.header("content-type"), "application/json");
        EXPECT_TRUE(as_json.body == R"({"ok":)" + numbers(bytes) + "}");
    }
    // A refusal stays a JSON answer even when bytes were asked for.
    auto missing = bytes_back("get_document_data", R"({"id":"no-such-document"})");
    EXPECT_EQ(missing.header("content-type"), "application/json");
    EXPECT_EQ(missing.body, R"({"error":"Document not found","code":"DOCUMENT_NOT_FOUND"})");
}

TEST_F(ByteRoad, RawAndBase64ImageOriginalsAreStoredAlikeAndComeBackAsAsked) {
    const std::string original = sample_bytes(9000, 11);
    const std::string rest = R"("patient_id":")" + patient_id +
                             R"(","image_type":"periapical","is_diagnostic":true,"mime_type":"image/png",)"
                             R"("width":30,"height":20,"thumbnail_b64":"AAEC")";
    // The JSON form carries the original as base64 in original_b64. The raw form leaves that field
    // out and sends the same bytes as its body.
    Json by_json = json_call("store_dental_image", R"({"input":{)" + rest + R"(,"original_b64":")" +
                                                       core::base64_encode(original) + R"("}})");
    auto raw = raw_call("store_dental_image", R"({"input":{)" + rest + "}}", original);
    ASSERT_TRUE(by_json.contains("ok")) << by_json.dump();
    ASSERT_TRUE(core::parse_strict(raw.body).contains("ok")) << raw.body;

    Json images = json_call("get_dental_images", R"({"patientId":")" + patient_id + R"("})").at("ok");
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(images.size(), 2u);
    // Two image entries share one attachment, since their bytes are equal. The checks that follow
    // may use either entry, so they don't depend on the order of the list.
    EXPECT_EQ(images[0].at("attachment_id"), images[1].at("attachment_id"));
    EXPECT_EQ(images[0].at("sha256"), core::sha256_hex(original));
    EXPECT_EQ(images[1].at("byte_size"), original.size());
    EXPECT_EQ(images[0].at("thumbnail_b64"), images[1].at("thumbnail_b64"));

    const std::string args = R"({"attachmentId":")" + images[0].at("attachment_id").get<std::string>() + R"("})";
    auto back = bytes_back("get_dental_image_original", args);
    EXPECT_EQ(back.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(back.body == original);
    // Asked for as JSON, the original is a base64 string directly under "ok", not an array of
    // numbers as document data is.
    EXPECT_EQ(json_call("get_dental_image_original", args),
              Json::parse(R"({"ok":")" + core::base64_encode(original) + R"("})"));
    // Nothing stored under the id: null, never an empty file.
    auto none = bytes_back("get_dental_image_original", R"({"attachmentId":"no-such-attachment"})");
    EXPECT_EQ(none.header("content-type"), "application/json");
    EXPECT_EQ(none.body, R"({"ok":null})");
}

TEST_F(ByteRoad, APickedFileComesBackRawWithItsOtherFieldsInAHeader) {
    // The space in the name checks that file_name comes back unchanged in the header and in the
    // JSON answer.
    const auto path = home.root() / "scan 1.png";
    const std::string bytes = sample_bytes(5000, 3);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // whole file is on disk before the command reads it. Binary mode keeps the bytes from being
    // translated.
    std::ofstream(path, std::ios::binary) << bytes;
    // The grant has to be in place before read_picked_file is called on this path.
    platform::grant_path(path, platform::GrantKind::File);
    // The path is put into the JSON text without escaping, so it must contain no quote or
    // backslash.
    const std::string args = R"({"path":")" + path.string() + R"("})";
    auto back = bytes_back("read_picked_file", args);
    EXPECT_EQ(back.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(back.body == bytes);
    // The header is compared as parsed JSON, so key order and spacing don't matter. It has no
    // base64 field, because the body already carries the bytes.
    EXPECT_EQ(core::parse_strict(back.header("x-talvenora-fields")),
              Json::parse(R"({"file_name":"scan 1.png","mime":"image/png","byte_len":5000})"));
    EXPECT_EQ(json_call("read_picked_file", args),
              Json::parse(R"({"ok":{"file_name":"scan 1.png","mime":"image/png","base64":")" +
                          core::base64_encode(bytes) + R"(","byte_len":5000}})"));
}

TEST_F(ByteRoad, ArgumentsBesideTheFileMustBeOneJsonObject) {
    // The cases fail at different stages: arguments that are not an object, text that is not JSON,
    // a file given both in the arguments and as the body, and a required field left out.
    struct Case {
        const char* command;
        std::string args;
        // Just the beginning of the message, because the one for unreadable JSON goes on with
        // details of the parse error.
        std::string error_start;
    } cases[] = {
        {"upload_document", "[1,2]",
         "The arguments sent beside the file must be one JSON object, such as {\"id\": \"...\"}."},
        {"upload_document", "\"input\"",
         "The arguments sent beside the file must be one JSON object, such as {\"id\": \"...\"}."},
        {"store_dental_image", "{input:", "The arguments sent beside the file could not be read: "},
        {"upload_document", R"({"input":{"original_filename":"a.pdf","file_data":[1]}})",
         "invalid args `input` for command `upload_document`: the file's bytes are the request's body, so `file_data` "
         "must be left out"},
        {"store_dental_image",
         R"({"input":{"patient_id":"p","image_type":"x","thumbnail_b64":"","original_b64":"AA=="}})",
         "invalid args `input` for command `store_dental_image`: the original's bytes are the request's body, so "
         "`original_b64` must be left out"},
        {"upload_document", R"({"input":{"category":"general"}})",
         "invalid args `input` for command `upload_document`: missing field `original_filename`"},
    };
    for (const auto& c : cases) {
        // The body is a small non-empty file, so the refusal comes from the arguments and not from
        // an empty upload.
        auto r = raw_call(c.command, c.args, "abc");
        // A command's refusal is still HTTP status 200; the failure is told by the "error" key in
        // the body.
        EXPECT_EQ(r.status, 200) << c.args;
        Json answer = core::parse_strict(r.body);
        ASSERT_TRUE(answer.contains("error")) << c.args << " " << r.body;
        // rfind with position 0 can match at the very start or not at all, so this is a
        // starts-with test.
        EXPECT_EQ(answer.at("error").get<std::string>().rfind(c.error_start, 0), 0u) << r.body;
    }
    EXPECT_EQ(json_call("get_documents", "{}"), Json::parse(R"({"ok":[]})")) << "nothing was stored";
}

TEST_F(ByteRoad, ARawBodyIsJudgedByItsCommandsLimitOnTheHead) {
    // Only the head is sent: the refusal cannot wait for a body that never comes.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // If the server did wait for the body, recv would fail after ten seconds, the answer would
    // stay empty and the test would fail instead of hanging.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The declared length is 4 * 104857600 + 1048576 + 1 = 420478977 bytes, one more than four
    // times the document limit plus 1 MiB. The head ends with its blank line, so the server has a
    // complete head to judge.
    const std::string head = "POST /ipc/upload_document HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX-Talvenora-Token: " + token +
                             "\r\nContent-Type: application/octet-stream\r\nX-Talvenora-Args: "
                             R"({"input":{"original_filename":"big.bin"}})"
                             "\r\nContent-Length: " +
                             std::to_string(4 * std::size_t{104857600} + 1024 * 1024 + 1) + "\r\n\r\n";
    // MSG_NOSIGNAL makes a connection closed by the server show up as a failed send rather than a
    // SIGPIPE that ends the test program.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // This refusal has a real 413 status, unlike errors from a command, which arrive with status
    // 200.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"({"error":"The request is too large for Talvenora to read.","code":"REQUEST_TOO_LARGE"})"),
              std::string::npos);
}

// These cases call the dispatcher directly, without HTTP, so the sizes are judged by the commands
// themselves. The two large files are one byte over the limit; the empty one shows that a raw body
// of length 0 is refused too.
TEST_F(ByteRoad, RawFilesOverTheirCommandsSizeAreRefusedWithTheirOwnSentence) {
    struct Case {
        const char* command;
        std::string args;
        std::size_t size;
        const char* error;
    } cases[] = {
        {"upload_document", R"({"input":{"original_filename":"big.bin"}})", 104857601,
         "Document is too large: 104857601 bytes (limit 104857600 bytes)"},
        {"upload_document", R"({"input":{"original_filename":"empty.bin"}})", 0,
         "The selected file is empty, so there is nothing to store."},
        {"store_dental_image", R"({"input":{"patient_id":"p","image_type":"x","thumbnail_b64":""}})", 104857601,
         "Image original is too large: 104857601 bytes (limit 104857600 bytes)"},
    };
    for (const auto& c : cases) {
        // Filled the way a raw request is laid out: the arguments in value, the file in raw, and
        // the content type under a lower-case key. A new payload is built for each case because
        // the call takes it by move.
        core::Payload payload;
        payload.value = core::parse_strict(c.args);
        payload.headers["content-type"] = "application/octet-stream";
        payload.raw.assign(c.size, 'x');
        auto answer = application.dispatcher.call(c.command, std::move(payload));
        EXPECT_FALSE(answer.ok) << c.command;
        EXPECT_EQ(answer.value, c.error);
    }
}

namespace {

// Returns a connected socket that the caller must close, or -1 on failure. When connecting fails,
// the socket is closed here, so nothing is left open.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Limits each recv to 30 seconds of silence, so a server that never answers or closes can't
    // hang the test.
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

// One send may take just part of the data, so the sent part is dropped from the front and the rest
// is tried again. Returns false at the first failure, when some bytes may already be out; empty
// data gives true.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Collects bytes until the server closes, an error occurs or the receive timeout passes, and the
// result doesn't tell which. The server should be due to close the connection, or the call waits
// out the timeout. The socket stays open for the caller.
std::string receive_until_closed(int fd) {
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    return answer;
}

}  // namespace

// A body above the common limit is read whole and exactly: a request sent
// right behind it on the same connection is answered as its own, and a body
// that stops short runs no command.
TEST_F(ByteRoad, LargeRawBodiesAreReadExactlyToTheirDeclaredLength) {
    // This is 3145728 + 7 = 3145735 bytes. The extra 7 keep the length from being a multiple of a
    // power-of-two buffer, so the last read of the body is a partial one.
    const std::string bytes = sample_bytes((3u << 20) + 7, 11);
    // The text stops right after "Content-Length: " so that each use below can declare its own
    // length.
    const std::string head = "POST /ipc/upload_document HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX-Talvenora-Token: " + token +
                             "\r\nContent-Type: application/octet-stream\r\nX-Talvenora-Args: "
                             R"({"input":{"original_filename":"scan.tif"}})"
                             "\r\nContent-Length: ";
    // Connection: close makes the server end the connection after this second answer, which is
    // what lets receive_until_closed return without waiting for the timeout.
    const std::string next = "POST /ipc/get_documents HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX-Talvenora-Token: " + token +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // Body and next request go out as one stream. If the server read a byte too many or too few,
    // the second request would no longer start at "POST" and its answer would be wrong.
    ASSERT_TRUE(send_all(fd, head + std::to_string(bytes.size()) + "\r\n\r\n" + bytes + next));
    const std::string answers = receive_until_closed(fd);
    ::close(fd);
    std::smatch id;
    // The id must be the first field under "ok". The match keeps iterators into answers, so that
    // string has to stay alive and unchanged while id is used.
    ASSERT_TRUE(std::regex_search(answers, id, std::regex(R"re(\{"ok":\{"id":"([0-9a-f-]{36})")re")))
        << answers.substr(0, 400);
    // The second answer lists the stored document.
    const auto second = answers.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_NE(answers.find(id[1].str(), second), std::string::npos) << answers.substr(second, 400);
    auto back = bytes_back("get_document_data", R"({"id":")" + id[1].str() + R"("})");
    EXPECT_EQ(back.body.size(), bytes.size());
    EXPECT_TRUE(back.body == bytes) << "raw bytes back";

    fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // Declares 6291470 bytes but sends 3145735. Shutting down the sending side afterwards tells
    // the server that no more will come, while its answer can still be read.
    ASSERT_TRUE(send_all(fd, head + std::to_string(2 * bytes.size()) + "\r\n\r\n" + bytes));
    ::shutdown(fd, SHUT_WR);
    const std::string cut_short = receive_until_closed(fd);
    ::close(fd);
    // Either an error or no answer at all passes here; what must not appear is a success.
    EXPECT_EQ(cut_short.find("\"ok\""), std::string::npos) << cut_short.substr(0, 400);
    EXPECT_EQ(json_call("get_documents", "{}").at("ok").size(), 1u) << "only the whole upload was stored";
}
