/*
 * Hands out the compile and run steps of a warm sandbox by releasing them in place of starting
 * them. Each start prepares the means to stop the step, sends the go line, and moves the step out
 * to the caller; what is still inside at destruction decides whether the pool gets the sandbox
 * back.
 */
#include "sandbox/taken_sandbox.hpp"

#include "utils/logger.hpp"

namespace tavrel::sandbox {

TakenSandbox::~TakenSandbox() {
    if (!sandbox_->Run().Taken() || !sandbox_->Compile().Taken()) {
        pool_.Discard(std::move(sandbox_));
    }
}

std::optional<StepError> TakenSandbox::letGo(StartedStep& step, const std::string& className) {
    if (auto taken = LetGo(step, className + "\n"); !taken) {
        LOG_INFO("Warm sandbox for {} did not take its go line ({}): the run starts cold",
                 sandbox_->Language(), taken.error().message);
        return StepError{StepError::Kind::kGone, taken.error().message};
    }
    return std::nullopt;
}

StepStart TakenSandbox::StartCompile(const std::string& className) {
    if (auto failed = PrepareStop(StepError::Kind::kCreate, "execution environment: ")) {
        return *failed;
    }
    if (auto gone = letGo(sandbox_->Compile(), className)) {
        return *gone;
    }
    // The move leaves the stored step without a client, which is what Taken() reports to the
    // destructor.
    StartedStep step = std::move(sandbox_->Compile());
    step.in.reset();  // like a cold step's, its input ends after the go line
    return step;
}

StepStart TakenSandbox::StartRun(const std::string& className) {
    if (auto failed = PrepareStop(StepError::Kind::kStart, "")) {
        return *failed;
    }
    if (auto gone = letGo(sandbox_->Run(), className)) {
        return *gone;
    }
    return std::move(sandbox_->Run());
}

}  // namespace tavrel::sandbox
