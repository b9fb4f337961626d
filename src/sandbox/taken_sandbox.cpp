#include "sandbox/taken_sandbox.hpp"

#include "utils/logger.hpp"
#include "utils/uuid.hpp"

namespace tavrel::sandbox {

TakenSandbox::~TakenSandbox() {
    if (!sandbox_->Run().Taken() || !sandbox_->Compile().Taken()) {
        pool_.Discard(std::move(sandbox_));
    }
    pool_.Finished();
}

Aftercare TakenSandbox::Leftovers(bool withContainer) {
    if (!withContainer) {
        return DockerSandbox::Leftovers(false);
    }
    pool_.RemoveLater(environment_.containerName, environment_.cgroupParent);
    return {};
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
    auto token = utils::NewUUID();
    if (!token) {
        return StepError{StepError::Kind::kStart, "token: " + token.error().message};
    }
    RunChannels& channels = sandbox_->Channels();
    if (sandbox_->Run().Taken()) {
        return StepError{StepError::Kind::kGone, "the step is gone"};
    }
    // The go line and its answer pass through the workspace's pipes, not through the engine.
    if (auto taken = LetGoThrough(channels.go.get(), channels.end.get(),
                                  token.value() + " " + className + "\n", kGoAnswerLimit,
                                  sandbox_->Run().client->EndFd());
        !taken) {
        LOG_INFO("Warm sandbox for {} did not take its go line ({}): the run starts cold",
                 sandbox_->Language(), taken.error().message);
        return StepError{StepError::Kind::kGone, taken.error().message};
    }
    StartedStep step = std::move(sandbox_->Run());
    // The client's own output carries nothing of the program's, its error only what is not the
    // program's (the engine's words); its input is the program's.
    step.clientOut = std::move(step.out);
    step.clientErr = std::move(step.err);
    step.out = std::move(channels.out);
    step.err = std::move(channels.err);
    step.end = std::move(channels.end);
    step.endToken = std::move(token).value();
    channels.go.reset();
    return step;
}

}  // namespace tavrel::sandbox
