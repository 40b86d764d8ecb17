// One end of a sync connection driven line by line from a test: reads with a
// limit, keeps every text frame it read, and writes whatever the test says.
// The scripted follower and the scripted host are both this over their own
// connection. Every wait has a limit; nothing sleeps.
// The websocket itself lives in scripted_socket.cpp, compiled once, so that a
// test using these helpers does not compile Beast's websocket code again.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/wire/messages.hpp"

namespace talvenora::testing {

// The connection and the io_context it runs on (defined in scripted_socket.cpp).
struct ScriptedStream;

class ScriptedSocket {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWait{20};

    explicit ScriptedSocket(std::unique_ptr<ScriptedStream> stream);
    ~ScriptedSocket();
    ScriptedSocket(const ScriptedSocket&) = delete;
    ScriptedSocket& operator=(const ScriptedSocket&) = delete;

    // Every text frame read so far, as received.
    const std::vector<std::string>& received() const { return received_; }

    // The next text frame read whole; none when the connection ends or the limit passes.
    std::optional<std::string> read_text(std::chrono::milliseconds limit = kWait);
    std::optional<lan::wire::SyncMessage> read(std::chrono::milliseconds limit = kWait);
    // True when the other end ends the connection within the limit (frames
    // still arriving are read and kept). A connection this end closed (or
    // whose wait ran out) did not end so.
    bool ended_within(std::chrono::milliseconds limit = kWait);
    // True when the other end has not ended the connection after `span`;
    // unlike a read with a limit, this leaves the connection as it was.
    bool still_open_after(std::chrono::milliseconds span);

    void send(const lan::wire::SyncMessage& message);
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    // One piece of a text message, the last when `last`: a slow link's
    // message arriving a little at a time.
    void send_text_piece(const std::string& piece, bool last);
    void send_ping_control();
    // A websocket close, answered by the other end.
    void close_gracefully();
    void close();
    bool closed() const { return closed_; }

protected:
    std::unique_ptr<ScriptedStream> stream_;
    bool closed_ = false;
    bool closed_here_ = false;  // by this end, not the other
    bool timed_out_ = false;    // a read's limit passed

private:
    std::vector<std::string> received_;
};

}  // namespace talvenora::testing
