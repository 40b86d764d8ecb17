// The frame around every payload: member order, repeats, the variant name,
// nesting and what may follow the frame.
#include <gtest/gtest.h>

#include "lan/wire/messages.hpp"
#include "samples.hpp"

namespace talvenora::lan::wire {
namespace {

using testing::read_error;
using testing::read_error_with_position;

// Feeds hand-built JSON texts to the frame reader and checks the message it yields or the error
// text it gives, where an empty error means the frame was read. The constants and the two builders
// below are pasted together as raw text, so that member order, repeats and faults reach the reader
// as written. Frames that read are also passed to parse_sync_message, whose result is compared by
// value or walked level by level. kVariants is the tail of the unknown-variant error in the exact
// order it is reported, so adding, renaming or moving a message kind changes this text too.
const std::string kVariants =
    "one of `HandshakeChallenge`, `Handshake`, `HandshakeAck`, `FieldChange`, `EntitySync`, `EntityDelete`, "
    "`EntityRestore`, `ChangeRejected`, `UndeliveredReport`, `RemovalRefused`, `SyncRequest`, `SyncResponse`, "
    "`SnapshotChunk`, `SnapshotComplete`, `SnapshotRequest`, `AttachmentRequest`, `AttachmentChunk`, "
    "`AttachmentNotFound`, `Encrypted`, `Ping`, `Pong`, `ChatTyping`, `PeerRoster`, `ChatRoomKey`, "
    "`ChatRoomKeyRequest`, `ChatEnvelope`, `ChatAck`, `ChatHistoryRequest`, `ChatHistoryChunk`, `Error`, "
    "`ChangesApplied`";

// Must stay equal in content to the `ping` message of the first test, because each accepted frame
// there is compared with it.
const std::string kPing = R"({"timestamp":"t","idle":true})";

// The innermost array is empty: a depth of 3 gives [[[]]], which is three levels of nesting with
// no elements but the arrays themselves.
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The value goes in as raw JSON, neither quoted nor checked, so a caller can pass unbalanced
// brackets. It sits inside the frame object and the payload object, two levels down.
std::string field_change_with(const std::string& value) {
    return R"({"type":"FieldChange","payload":{"entity_type":"t","entity_id":"i","field_name":"f","field_value":)" +
           value + R"(,"updated_at":"u","device_id":"d","sync_version":1}})";
}

TEST(WireFrame, MemberOrderExtraMembersAndRepeats) {
    const SyncMessage ping = PingPayload{"t", true};
    struct Case {
        std::string text;
        std::string error;  // "" when the frame reads as `ping`
    };
    // The accepted cases come first. Numbers too large for a double, such as 1e400, pass there
    // because they stand in skipped members, and a frame or payload may also be an array holding
    // its members by position. Among the refused ones, variant names match by exact case, and a
    // form feed after the frame counts as trailing text because JSON whitespace is only space,
    // tab, line feed and carriage return.
    const std::vector<Case> cases = {
        {R"({"type":"Ping","payload":)" + kPing + "}", ""},
        {R"({"payload":)" + kPing + R"(,"type":"Ping"})", ""},
        {R"({"x":[1,{"type":"Error"}],"type":"Ping","y":null,"payload":)" + kPing + R"(,"z":{"a":"b"}})", ""},
        {R"({"a":1,"payload":)" + kPing + R"(,"b":{"payload":2},"type":"Ping","c":true})", ""},
        {R"({"type":"Ping","big":1e400,"payload":{"timestamp":"t","idle":true,"x":[-1e999]}})", ""},
        {" \t\r\n{\"type\":\"Ping\",\"payload\":" + kPing + "} \n\t\r", ""},
        {R"(["Ping",)" + kPing + "]", ""},
        {R"(["Ping",["t",true]])", ""},
        // The payload held until the type comes is read by the same rules.
        {R"({"payload":{"timestamp":"t","idle":true,"timestamp":"u"},"type":"Ping"})", "duplicate field `timestamp`"},
        {R"({"payload":{"idle":true},"type":"Ping"})", "missing field `timestamp`"},
        {R"({"payload":null,"type":"Ping"})", "invalid type: null, expected struct PingPayload"},
        {"{}", "missing field `type`"},
        {R"({"payload":)" + kPing + "}", "missing field `type`"},
        {R"({"type":"Ping"})", "missing field `payload`"},
        {R"({"type":"Ping","other":1})", "missing field `payload`"},
        {R"({"type":"Ping","type":"Ping","payload":)" + kPing + "}", "duplicate field `type`"},
        {R"({"type":"Ping","payload":)" + kPing + R"(,"type":"Ping"})", "duplicate field `type`"},
        {R"({"payload":)" + kPing + R"(,"payload":)" + kPing + R"(,"type":"Ping"})", "duplicate field `payload`"},
        {R"({"type":"Ping","payload":)" + kPing + R"(,"payload":)" + kPing + "}", "duplicate field `payload`"},
        {R"({"type":"ping","payload":)" + kPing + "}", "unknown variant `ping`, expected " + kVariants},
        {R"({"type":"PING","payload":)" + kPing + "}", "unknown variant `PING`, expected " + kVariants},
        {R"({"payload":)" + kPing + R"(,"type":"Pinger"})", "unknown variant `Pinger`, expected " + kVariants},
        {R"({"type":"Ping","payload":"text"})", "invalid type: string \"text\", expected struct PingPayload"},
        {R"({"type":"Ping","payload":null})", "invalid type: null, expected struct PingPayload"},
        {R"("Ping")", "invalid type: string \"Ping\", expected adjacently tagged enum SyncMessage"},
        {"null", "invalid type: null, expected adjacently tagged enum SyncMessage"},
        {"{\"type\":\"Ping\",\"payload\":" + kPing + "} x", "trailing characters"},
        {"{\"type\":\"Ping\",\"payload\":" + kPing + "}{}", "trailing characters"},
        {"{\"type\":\"Ping\",\"payload\":" + kPing + "}\f", "trailing characters"},
    };
    // The error is compared for every case, accepted ones included, so a frame refused by mistake
    // shows its error text beside the input.
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.text), c.error) << c.text;
        if (c.error.empty()) {
            // Reading without an error is not enough: comparing the value also catches a payload
            // whose members were dropped or taken from a skipped member.
            EXPECT_EQ(parse_sync_message(c.text), ping) << c.text;
        }
    }
    // A "type" that is not a string, or malformed JSON, fails in the reader's own words.
    for (const std::string text : {R"({"type":7,"payload":{}})", R"({"type":["Ping"],"payload":{}})",
                                   R"({"type":"Ping","payload":{"timestamp":"t",}})", R"({"type":"Ping\x"})",
                                   "{\"type\":\"Pi\nng\"}", R"({"type":"\ud800","payload":{}})", "", "{"}) {
        // Only the presence of an error is required here, so a change in the reader's wording does
        // not break the test. The inputs include a lone surrogate, a raw line break inside a
        // string, an empty text and a frame cut off after its first brace.
        EXPECT_NE(read_error(text), "") << text;
    }
}

TEST(WireFrame, ErrorTextsEndWithThePosition) {
    // A missing member is noticed only when its object closes, so the position is that of the
    // closing brace, the 15th character.
    EXPECT_EQ(read_error_with_position("{\"type\":\"Ping\"}"), "missing field `payload` at line 1 column 15");
    EXPECT_EQ(read_error_with_position("{\"type\":\"Ping\",\n\"payload\":{}}"),
              "missing field `timestamp` at line 2 column 12");
    // The two blanks after the frame are skipped first, so column 46 is the x itself. The payload
    // has no `idle`, and the reader still gets past it, so that member may be left out.
    EXPECT_EQ(read_error_with_position("{\"type\":\"Ping\",\"payload\":{\"timestamp\":\"t\"}}  x"),
              "trailing characters at line 1 column 46");
    // Malformed JSON: the JSON reader's text, with the position too.
    EXPECT_NE(read_error_with_position("{\"type\" \"Ping\"}").find(" at line 1 column "), std::string::npos);
}

TEST(WireFrame, NestingIsLimitedTo127LevelsWithoutRecursion) {
    // Frame and payload are the first two levels.
    const auto deep = std::get<FieldChangePayload>(parse_sync_message(field_change_with(nested_arrays(125))));
    // Points into `deep` instead of copying, so `deep` has to outlive the walk.
    const Json* inner = &deep.field_value;
    int depth = 0;
    // Each pass steps into the first element and adds one, so the outermost array is not counted:
    // 125 nested arrays give 124 steps.
    while (inner->is_array() && !inner->empty()) {
        inner = &(*inner)[0];
        ++depth;
    }
    EXPECT_EQ(depth, 124);  // the innermost of the 125 is empty
    // Two levels for frame and payload plus 126 arrays make 128, one more than allowed, while the
    // 125 arrays above made exactly 127.
    EXPECT_EQ(read_error(field_change_with(nested_arrays(126))), "recursion limit exceeded");
    EXPECT_EQ(read_error(field_change_with(std::string(126, '[') + "{\"a\":1}" + std::string(126, ']'))),
              "recursion limit exceeded");
    // Skipped members and payloads held before the type count the same.
    EXPECT_EQ(read_error(R"({"x":)" + nested_arrays(127) + R"(,"type":"Ping","payload":)" + kPing + "}"),
              "recursion limit exceeded");
    // A skipped member of the frame lies inside one level only, so 126 arrays reach 127 and pass,
    // where 127 arrays were refused. Inside a payload the same 126 arrays are one too many.
    EXPECT_EQ(read_error(R"({"x":)" + nested_arrays(126) + R"(,"type":"Ping","payload":)" + kPing + "}"), "");
    EXPECT_EQ(read_error(R"({"payload":{"timestamp":"t","x":)" + nested_arrays(126) + R"(},"type":"Ping"})"),
              "recursion limit exceeded");
    // A frame of a million open brackets is refused at the 128th, not read into.
    EXPECT_EQ(read_error(field_change_with(std::string(1'000'000, '['))), "recursion limit exceeded");
}

TEST(WireFrame, EchoedNamesHaveTheirControlCharactersEscaped) {
    // The doubled backslashes put JSON escapes in the input, which the reader decodes to a real
    // line break and a null character. The error has to turn them back into visible escapes, or a
    // peer could start a new line in a log that prints it.
    const std::string error = read_error("{\"type\":\"Ping\\n[LocalSync] forged\\u0000\",\"payload\":{}}");
    EXPECT_EQ(
        error.rfind("unknown variant `Ping\\n[LocalSync] forged\\u0000`, expected one of `HandshakeChallenge`", 0), 0u)
        << error;
    // The prefix check above covers only the start of the text; this one covers the whole of it.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // Here the payload comes before the type, so the name is read on the held-payload path and
    // must be escaped there too.
    const std::string held = read_error("{\"payload\":{},\"type\":\"\\r\\tX\"}");
    EXPECT_EQ(held.rfind("unknown variant `\\r\\tX`", 0), 0u) << held;
    // A wrong-kind value is echoed escaped and cut short.
    const std::string long_value =
        read_error(R"({"type":"Ping","payload":{"timestamp":"t","idle":")" + std::string(10000, 'a') + "\\n\"}}");
    EXPECT_EQ(long_value.find('\n'), std::string::npos);
    // The value alone is 10000 characters, so a text under 200 shows that the echo does not grow
    // with the input.
    EXPECT_LT(long_value.size(), 200u);
}

}  // namespace
}  // namespace talvenora::lan::wire
