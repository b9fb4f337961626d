// The bus between instances against a real PostgreSQL cluster: two buses on one database stand
// for two instances.
#include "cluster/bus.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "db/schema.hpp"
#include "pg_cluster.hpp"

namespace tavrel::cluster {
namespace {

using namespace std::chrono_literals;

class BusTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { cluster_ = std::make_unique<testing::PgCluster>(); }
    static void TearDownTestSuite() { cluster_.reset(); }

    void SetUp() override {
        cluster_->DropServiceSchema();
        pool_ = std::make_unique<db::Pool>(cluster_->Url(), 4);
        ASSERT_TRUE(pool_->With([](db::Connection& c) { return db::EnsureSchema(c); }).ok());
    }

    // What a listening instance heard, in order.
    struct Heard {
        std::mutex mutex;  // guards the fields below
        std::vector<std::pair<std::string, std::string>> pushes;
        std::vector<std::pair<std::string, std::string>> inputs;
        bool takesInput = true;
        bool listening = false;  // the bus's LISTEN succeeded (its work handler ran)

        template <class Fn>
        auto with(Fn&& fn) {
            std::lock_guard lock(mutex);
            return fn(*this);
        }
    };

    std::unique_ptr<Bus> listener(const std::string& name, Heard& heard) {
        return std::make_unique<Bus>(
            *pool_, name,
            Bus::Handlers{nullptr, [&heard] { heard.with([](Heard& h) { h.listening = true; }); },
                          [&heard](const std::string& id, std::shared_ptr<const std::string> json,
                                   std::uint64_t) {
                              heard.with([&](Heard& h) { h.pushes.emplace_back(id, *json); });
                          },
                          [&heard](const std::string& id, const std::string& message) {
                              return heard.with([&](Heard& h) {
                                  h.inputs.emplace_back(id, message);
                                  return h.takesInput;
                              });
                          }});
    }

    template <class Fn>
    static bool eventually(Fn&& done) {
        for (int i = 0; i < 100 && !done(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    static std::string sql(const std::string& text) {
        std::string out = cluster_->Sql(text);
        return out.substr(0, out.find('\n'));
    }

    static inline std::unique_ptr<testing::PgCluster> cluster_;
    std::unique_ptr<db::Pool> pool_;
};

// Pushes arrive in the order published, equal ones as often as published, and a push for an id
// too long for a notification arrives through its row.
TEST_F(BusTest, PushesArriveInOrderWhateverTheirIdsAndRepeats) {
    Heard heard;
    auto other = listener("b", heard);
    Bus sender(*pool_, "a", {});
    ASSERT_TRUE(eventually([&] { return heard.with([](Heard& h) { return h.listening; }); }));
    const std::string longId(100 * 1024, 'L');
    const std::string bigJson = "{\"text\":\"" + std::string(10000, 'x') + "\"}\n";
    const std::vector<Bus::Push> pushes{
        {"short", "{\"n\":1}\n"}, {"short", "{\"n\":1}\n"}, {longId, "{\"n\":2}\n"},
        {"short", bigJson},       {"short", "{\"n\":3}\n"},
    };
    ASSERT_TRUE(sender.PublishPushes(pushes).ok());
    ASSERT_TRUE(
        eventually([&] { return heard.with([](Heard& h) { return h.pushes.size(); }) >= 5; }));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& push : pushes) {
        expected.emplace_back(push.id, push.json);
    }
    EXPECT_EQ(heard.with([](Heard& h) { return h.pushes; }), expected);
}

// Relayed input past a notification's size is stored as its bytes, read once by the instance
// that takes it (its row goes then), and bounded per submission while nobody takes it.
TEST_F(BusTest, RelayedInputIsStoredAsBytesReadOnceAndBounded) {
    Heard heard;
    auto runner = listener("b", heard);
    Bus sender(*pool_, "a", {});
    ASSERT_TRUE(eventually([&] { return heard.with([](Heard& h) { return h.listening; }); }));
    std::string typed(10 * 1024, '\0');
    for (std::size_t i = 0; i < typed.size(); ++i) {
        typed[i] = static_cast<char>(i * 7);
    }
    auto relayed = sender.PublishInput("run", typed);
    ASSERT_TRUE(relayed.ok()) << relayed.error().message;
    ASSERT_TRUE(
        eventually([&] { return heard.with([](Heard& h) { return h.inputs.size(); }) == 1; }));
    EXPECT_EQ(heard.with([](Heard& h) { return h.inputs.front(); }),
              (std::pair<std::string, std::string>{"run", typed}));
    EXPECT_TRUE(eventually([] { return sql("SELECT count(*) FROM tavrel_messages") == "0"; }));

    // Nobody takes it: rows stay, as bytes (not their hex), up to the bound for the submission.
    heard.with([](Heard& h) { h.takesInput = false; });
    const std::string megabyte(1 << 20, 'm');
    std::size_t accepted = 0;
    for (int i = 0; i < 10; ++i) {
        accepted += sender.PublishInput("idle", megabyte).ok() ? 1 : 0;
    }
    EXPECT_EQ(accepted, Bus::kRelayedInputBytes / megabyte.size());
    EXPECT_EQ(sql("SELECT sum(length(body)) FROM tavrel_messages"),
              std::to_string(accepted * megabyte.size()));
    EXPECT_TRUE(sender.PublishInput("another", megabyte).ok());  // the bound is per submission
}

}  // namespace
}  // namespace tavrel::cluster
