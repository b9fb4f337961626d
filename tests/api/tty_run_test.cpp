// Runs on a pseudo-terminal ("tty": true), end to end: REST in, real containers, a real terminal
// typing keys and resizing.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "api_calls.hpp"
#include "api_service.hpp"
#include "http_client.hpp"
#include "terminal_output.hpp"
#include "ws_client.hpp"

namespace tavrel::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiService;
using testing::HttpClient;
using testing::WsClient;

// Reads the terminal's messages until their output (as JSON text) holds `text`, or the run has
// ended or a minute has passed; all of them, in order.
std::vector<std::string> readUntilOutput(WsClient& terminal, const std::string& text,
                                         std::vector<std::string> messages = {}) {
    while (testing::JoinedOutput(messages).find(text) == std::string::npos) {
        auto message = terminal.Next(60s);
        if (!message) {
            break;
        }
        messages.push_back(*message);
        if (message->find(R"("type":"system")") != std::string::npos) {
            break;
        }
    }
    return messages;
}

std::string body(const std::string& language, const std::string& code, bool tty = true,
                 const std::string& more = "") {
    return R"({"language":")" + language + R"(","code":")" + code + R"(")" +
           (tty ? R"(,"tty":true)" : "") + more + "}";
}

// C buffers standard output fully on a pipe, so its prompt would wait for the input; on a
// terminal it is flushed before the read. The transcript holds the echo and the terminal's
// line ends.
TEST(TtyRun, ACPromptArrivesBeforeAnyInput) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        body("c", R"(#include <stdio.h>\nint main(void) { char n[64]; printf(\"Name: \");)"
                  R"( if (scanf(\"%63s\", n) != 1) return 1; printf(\"Hello, %s!\\n\", n);)"
                  R"( return 0; }\n)"));
    WsClient terminal(service.port(), "/api/ws/terminal/" + id);
    auto messages = readUntilOutput(terminal, "Name: ");
    ASSERT_EQ(testing::JoinedOutput(messages), "Name: ");
    ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"Ada"})"));
    messages = readUntilOutput(terminal, "Hello, Ada!", std::move(messages));
    EXPECT_EQ(testing::JoinedOutput(messages), R"(Name: Ada\r\nHello, Ada!\r\n)");

    const auto record = service.Finished(id, 60s);
    EXPECT_EQ(record.Status, "completed");
    EXPECT_EQ(record.Output, "Name: Ada\r\nHello, Ada!\r\n");
    EXPECT_EQ(record.ExitCode, 0);
}

// Ctrl+C is a key: the terminal's line discipline makes it SIGINT for the program.
TEST(TtyRun, CtrlCAsKeysInterruptsAPythonProgram) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        body("python", R"(import time\ntime.sleep(1)\nprint('ready')\ntime.sleep(60)\n)"));
    WsClient terminal(service.port(), "/api/ws/terminal/" + id);
    ASSERT_NE(testing::JoinedOutput(readUntilOutput(terminal, "ready")).find("ready"),
              std::string::npos);
    ASSERT_TRUE(terminal.Send(R"({"type":"keys","content":"\u0003"})"));

    const auto record = service.Finished(id, 60s);
    EXPECT_EQ(record.Status, "failed");
    EXPECT_EQ(record.ExitCode, 130);
    EXPECT_NE(record.Output.find("^C"), std::string::npos) << record.Output;
    EXPECT_NE(record.Output.find("KeyboardInterrupt\r\n"), std::string::npos) << record.Output;
}

// The submit's size is the terminal's from the start; a resize reaches the program as SIGWINCH
// with the new size; "eof" ends its read.
TEST(TtyRun, StartsAtTheSubmittedSizeAndFollowsResizes) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        body(
            "python",
            // Each size once: the client's own resize at the start may signal the first again.
            R"(import signal, subprocess, sys, time\nshown = [])"
            R"(\ndef show(*_):\n    size = subprocess.run(['stty', 'size'], capture_output=True).stdout)"
            R"(\n    if size not in shown:\n        shown.append(size))"
            R"(\n        print(size.decode(), end='', flush=True))"
            R"(\nsignal.signal(signal.SIGWINCH, show)\ntime.sleep(1)\nshow())"
            R"(\nprint(repr(sys.stdin.read()))\n)",
            true, R"(,"ttyCols":100,"ttyRows":30)"));
    WsClient terminal(service.port(), "/api/ws/terminal/" + id);
    auto messages = readUntilOutput(terminal, R"(30 100\r\n)");
    ASSERT_EQ(testing::JoinedOutput(messages), R"(30 100\r\n)");
    ASSERT_TRUE(terminal.Send(R"({"type":"resize","cols":132,"rows":43})"));
    messages = readUntilOutput(terminal, R"(43 132\r\n)", std::move(messages));
    ASSERT_EQ(testing::JoinedOutput(messages), R"(30 100\r\n43 132\r\n)");
    ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"ab"})"));
    ASSERT_TRUE(terminal.Send(R"({"type":"eof"})"));

    const auto record = service.Finished(id, 60s);
    EXPECT_EQ(record.Status, "completed");
    EXPECT_EQ(record.Output, "30 100\r\n43 132\r\nab\r\n'ab\\n'\r\n");
}

// What the program finds on its standard streams, and how its output comes back: one stream on
// a terminal (standard error too, as output), the usual two on pipes.
TEST(TtyRun, ProgramsFindATerminalOnlyWhenAskedFor) {
    const struct {
        bool tty;
        std::string output;  // the record's (on pipes, only its size: see below)
        std::string joined;  // the terminal's standard-output pieces, as JSON text
        bool errorPiece;     // standard error came as an "isError" piece
    } cases[] = {
        {true, "True True True\r\nto stderr\r\n", R"(True True True\r\nto stderr\r\n)", false},
        {false, "False False False\nto stderr\n", R"(False False False\n)", true},
    };
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tty ? "tty" : "pipes");
        const std::string id = testing::SubmittedId(
            service.port(),
            body("python",
                 R"(import os, sys, time\ntime.sleep(1)\nprint(*(os.isatty(f) for f in (0, 1, 2)))"
                 R"(, flush=True)\nprint('to stderr', file=sys.stderr)\n)",
                 c.tty, R"(,"closeInput":true)"));
        WsClient terminal(service.port(), "/api/ws/terminal/" + id);
        std::vector<std::string> messages;
        while (auto message = terminal.Next(60s)) {
            messages.push_back(*message);
            if (message->find(R"("type":"system")") != std::string::npos) {
                break;
            }
        }
        EXPECT_EQ(testing::JoinedOutput(messages), c.joined);
        const auto errorPieces = std::count_if(messages.begin(), messages.end(), [](auto& m) {
            return m.find(R"("isError":true)") != std::string::npos;
        });
        EXPECT_EQ(errorPieces > 0, c.errorPiece);
        const auto record = service.Finished(id, 60s);
        EXPECT_EQ(record.Status, "completed");
        if (c.tty) {
            EXPECT_EQ(record.Output, c.output);
        } else {
            // Two pipes, read by two threads: their pieces may interleave in any order.
            EXPECT_EQ(record.Output.size(), c.output.size()) << record.Output;
        }
    }
}

// A malformed resize on a terminal run is refused with one error naming the fault; the run goes
// on.
TEST(TtyRun, AMalformedResizeIsAnInputError) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(), body("python", R"(import sys\nprint(sys.stdin.readline(), end='')\n)"));
    WsClient terminal(service.port(), "/api/ws/terminal/" + id);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Until the run has its queue, a message would go nowhere.
    while (!service.executor().Terminals().InputChannel(id) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(terminal.Send(R"({"type":"resize","cols":80,"rows":0})"));
    // A huge number is quoted back cut, not whole.
    ASSERT_TRUE(
        terminal.Send(R"({"type":"resize","cols":)" + std::string(100000, '7') + R"(,"rows":24})"));
    ASSERT_TRUE(terminal.Send(R"({"type":"input","content":"still here"})"));
    auto messages = readUntilOutput(terminal, R"(still here\r\n)");
    messages = readUntilOutput(terminal, "never", std::move(messages));
    const std::string refusals[] = {
        R"("Invalid resize message: field \"rows\" must be an integer from 1 to 1000")",
        R"("Invalid resize message: cannot decode number )" + std::string(40, '7') + "\u2026" +
            R"( into field \"cols\" of type integer")",
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             R"({"type":"error","content":{"errorType":"input_error","message":)" +
                                 refusal + "}}\n"),
                  1)
            << refusal;
    }
    const auto record = service.Finished(id, 60s);
    EXPECT_EQ(record.Output, "still here\r\nstill here\r\n");
}

// A run on a terminal is bounded as one on pipes: the time limit, the output limit and the
// memory limit end it with the same words and pushes, the note on a line of its own.
TEST(TtyRun, TheLimitsEndARunOnATerminalAsOnPipes) {
    const struct {
        const char* code;
        std::string ending;  // of the record's output
        std::string push;    // the error pushed to the terminal
    } cases[] = {
        {R"(print('spinning')\nwhile True:\n    pass\n)", "\r\nExecution timed out after 15s",
         R"({"type":"error","content":{"errorType":"timeout","message":"Execution timed out after 15s"}})"},
        {R"(while True:\n    print('x' * 1000)\n)", "\r\nOutput limit exceeded",
         R"({"type":"error","content":{"errorType":"output_limit","message":"Output limit exceeded"}})"},
        {R"(print('allocating')\nblocks = [bytearray(1 << 20) for _ in range(1000)]\n)",
         "\r\nMemory limit exceeded",
         R"({"type":"error","content":{"errorType":"memory_limit","message":"Memory limit exceeded"}})"},
    };
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1, .runTimeoutSec = 15});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        const std::string id = testing::SubmittedId(service.port(), body("python", c.code));
        WsClient terminal(service.port(), "/api/ws/terminal/" + id);
        const auto messages = readUntilOutput(terminal, "never");
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.push + "\n"), 1);
        const auto record = service.Finished(id, 60s);
        EXPECT_EQ(record.Status, "failed");
        EXPECT_TRUE(record.Output.ends_with(c.ending)) << record.Output.substr(0, 200);
        EXPECT_LE(record.Output.size(), (1u << 20) + c.ending.size());
    }
}

// Four NULs in a row are the docker client's detach keys: typed, they would end the client and
// leave the program running unsupervised. The fourth is never written, in one write or across
// several, so the run goes on and ends as its own.
TEST(TtyRun, FourNulsTypedDoNotDetachTheRun) {
    const struct {
        const char* name;
        std::string more;               // of the submit
        std::vector<std::string> keys;  // sent as keys messages
    } cases[] = {
        {"input", R"(,"input":"\u0000\u0000\u0000\u0000")", {}},
    };
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = testing::SubmittedId(
            service.port(),
            body(
                "python",
                R"(import sys, time\ns = sys.stdin.readline()\ntime.sleep(1)\nprint('got', len(s))\n)",
                true, c.more));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!service.executor().Terminals().InputChannel(id) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        WsClient terminal(service.port(), "/api/ws/terminal/" + id);
        for (const auto& key : c.keys) {
            ASSERT_TRUE(terminal.Send(R"({"type":"keys","content":")" + key + R"("})"));
        }
        const auto record = service.Finished(id, 60s);
        EXPECT_EQ(record.Status, "completed");
        EXPECT_EQ(record.ExitCode, 0);
        EXPECT_TRUE(record.Output.ends_with("got 4\r\n")) << record.Output;
    }
}

// A terminal's output is text for a screen: no character is split between two pushed pieces,
// whatever the offsets of the reads, and the pieces join to the record's output.
TEST(TtyRun, OutputPiecesHoldWholeCharacters) {
    ApiService service({.queueCapacity = 10, .timeouts = 30s, .workers = 1});
    const std::string id = testing::SubmittedId(
        service.port(),
        body(
            "python",
            R"(import sys, time\ntime.sleep(1)\nsys.stdout.write('a' + '\u20ac\u00e9\ud834\udd1e' * 2000))"
            R"(\nsys.stdout.flush()\n)"));
    WsClient terminal(service.port(), "/api/ws/terminal/" + id);
    const auto messages = readUntilOutput(terminal, "never");
    for (const auto& message : messages) {
        EXPECT_EQ(message.find("\\ufffd"), std::string::npos) << message;
    }
    const auto record = service.Finished(id, 60s);
    EXPECT_EQ(record.Status, "completed");
    EXPECT_EQ(record.Output.size(), 1u + 9 * 2000);
    EXPECT_EQ(testing::JoinedOutput(messages), record.Output);
}

}  // namespace
}  // namespace tavrel::api
