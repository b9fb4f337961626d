// Terminal input: DecodeClientInput on arbitrary bytes, and the executor's feeding path with and
// without a registered input queue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/input_queue.hpp"
#include "fuzz_support.hpp"
#include "models/json_reader.hpp"

namespace {

using namespace tavrel;

const std::string kWithQueue = "with-queue";
const std::string kWithoutQueue = "without-queue";
const std::string kClosedQueue = "closed-queue";

struct Fixture {
    std::shared_ptr<executor::CodeExecutor> executor = fuzz::NewIdleExecutor();
    std::shared_ptr<engine::InputQueue> queue = std::make_shared<engine::InputQueue>(1);
    std::shared_ptr<engine::InputQueue> closed = std::make_shared<engine::InputQueue>();

    Fixture() {
        executor->Terminals().RegisterInputChannel(kWithQueue, queue);
        closed->Close();
        executor->Terminals().RegisterInputChannel(kClosedQueue, closed);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto decoded = models::DecodeClientInput(message);

    f.executor->Terminals().FeedTerminalInput(kWithoutQueue, message);
    f.executor->Terminals().FeedTerminalInput(kClosedQueue, message);
    f.executor->Terminals().FeedTerminalInput(kWithQueue, message);

    // The program gets the content of an "input" message, the end of input for an "eof"
    // message, and every other message verbatim.
    const bool isInput = decoded.ok() && decoded.value().Type == "input";
    const bool isEnd = decoded.ok() && decoded.value().Type == "eof";
    const engine::InputItem expected =
        isEnd ? engine::InputItem::End()
              : engine::InputItem(isInput ? decoded.value().Content : std::string(message));
    auto fed = f.queue->TryTake();
    if (!fed || !(*fed == expected) || f.queue->Size() != 0) {
        std::abort();
    }
    if (f.closed->Size() != 0) {
        std::abort();
    }
    return 0;
}
