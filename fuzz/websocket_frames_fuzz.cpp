// Terminal frames: a server-side WebSocket stream with the terminal endpoint's settings, past its
// handshake, reading client frames made from the input with the terminal's asynchronous read;
// every message goes where the terminal's read loop sends it. A stream in memory
// (http/memory_stream.hpp) stands in for the socket. Each input gets a fresh stream, so no input
// sees another's state.
//
// The first input byte picks the mode. Even: the rest is the raw byte stream after the handshake.
// Odd: the rest describes frames that are masked as a client must, so that the fuzzer spends its
// time past Beast's framing checks. Each frame is
//   h, [first frame byte when h & 0x40], length (2 bytes, little-endian), mask key (4), payload
// with FIN from h & 0x80, the opcode chosen by h & 0x0f, the 64-bit length form when h & 0x20
// and no masking at all when h & 0x10.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/input_queue.hpp"
#include "fuzz_support.hpp"
#include "http/exchange.hpp"
#include "http/memory_stream.hpp"

namespace {

using namespace tavrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;

// api::Upgrader's defaults, as the terminal endpoint applies them.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::size_t kWriteBufferBytes = 1024;
constexpr std::uint64_t kReadMessageMax = std::uint64_t{64} << 20;

const std::string kSubmission = "terminal";

struct Fixture {
    std::shared_ptr<executor::CodeExecutor> executor = fuzz::NewIdleExecutor();
    std::shared_ptr<engine::InputQueue> queue = std::make_shared<engine::InputQueue>();
    http::Request handshake{bhttp::verb::get, "/api/ws/terminal/" + kSubmission, 11};
    asio::io_context ioc{1};

    Fixture() {
        executor->Terminals().RegisterInputChannel(kSubmission, queue);
        handshake.set(bhttp::field::host, "localhost:8080");
        handshake.set(bhttp::field::upgrade, "websocket");
        handshake.set(bhttp::field::connection, "Upgrade");
        handshake.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        handshake.set(bhttp::field::sec_websocket_version, "13");
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Reads the input front to back; past its end every byte is zero.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool empty() const { return pos_ >= bytes_.size(); }
    std::size_t remaining() const { return empty() ? 0 : bytes_.size() - pos_; }
    std::uint8_t byte() { return empty() ? 0 : bytes_[pos_++]; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::string maskedFrames(std::span<const std::uint8_t> description) {
    static constexpr std::uint8_t kOpcodes[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA};
    Reader in(description);
    std::string out;
    while (!in.empty()) {
        const std::uint8_t h = in.byte();
        const std::uint8_t first =
            (h & 0x40) != 0 ? in.byte()
                            : static_cast<std::uint8_t>((h & 0x80) | kOpcodes[(h & 0x0f) % 6]);
        std::size_t length = in.byte();
        length |= std::size_t{in.byte()} << 8;
        std::uint8_t key[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
        const bool masked = (h & 0x10) == 0;
        // Only whole frames: a payload never reaches past the input.
        length = std::min(length, in.remaining());
        out.push_back(static_cast<char>(first));
        const std::uint8_t maskBit = masked ? 0x80 : 0x00;
        if ((h & 0x20) != 0) {
            out.push_back(static_cast<char>(maskBit | 127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                out.push_back(static_cast<char>((std::uint64_t{length} >> shift) & 0xff));
            }
        } else if (length < 126) {
            out.push_back(static_cast<char>(maskBit | length));
        } else {
            out.push_back(static_cast<char>(maskBit | 126));
            out.push_back(static_cast<char>((length >> 8) & 0xff));
            out.push_back(static_cast<char>(length & 0xff));
        }
        if (masked) {
            out.append(reinterpret_cast<const char*>(key), sizeof key);
        }
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint8_t byte = in.byte();
            out.push_back(static_cast<char>(masked ? byte ^ key[i % 4] : byte));
        }
    }
    return out;
}

using Stream = websocket::stream<http::MemoryStream>;

// The terminal's read loop, until the client's frames run out or one of them ends the stream.
asio::awaitable<void> readLoop(Fixture& f, Stream& ws) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    while (true) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return;
        }
        std::string message = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // Decodes the message as the terminal's reader does (DecodeClientInput) and offers it
        // to the run's input queue.
        f.executor->Terminals().FeedTerminalInput(kSubmission, message);
        (void)f.queue->TryTake();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Fixture& f = fixture();
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string frames =
        (data[0] & 1) != 0 ? maskedFrames(rest)
                           : std::string(reinterpret_cast<const char*>(rest.data()), rest.size());

    auto wire = std::make_shared<http::MemoryStream::Wire>();
    wire->received = frames;  // and nothing more: then the end of the stream
    Stream ws(f.ioc, wire);
    ws.set_option(
        websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    ws.auto_fragment(true);
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.read_message_max(kReadMessageMax);

    // The handshake is the same for every input and not what is fuzzed: taken synchronously, it
    // costs a fraction of the asynchronous one (its operations and timer through the context).
    boost::system::error_code ec;
    ws.accept(f.handshake, ec);
    if (ec) {
        std::fprintf(stderr, "handshake failed: %s\n", ec.message().c_str());
        std::abort();
    }

    std::exception_ptr failure;
    asio::co_spawn(f.ioc, readLoop(f, ws),
                   [&failure](std::exception_ptr error) { failure = error; });
    f.ioc.run();
    f.ioc.restart();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return 0;
}
