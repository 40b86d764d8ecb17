// Many writers of one service or one category at once.
#include <algorithm>
#include <atomic>
#include <thread>

#include "services_fixture.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;

namespace {

using ConcurrencyTest = ServicesTest;

// Sends eight commands at once and checks that the stored rows end up as if they had run one after
// another. in_threads gives each thread its own index and joins them all before it returns, so the
// references to body and to the test's locals stay valid throughout.
template <class F>
void in_threads(int n, F&& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
    for (auto& t : threads) t.join();
}

TEST_F(ConcurrencyTest, OneOfEightAddsOfTheSameItemLands) {
    const std::string s = service({{"name", "Filling"}});
    const std::string resin = item({{"name", "Resin"}});
    // Sized beforehand, so each thread writes only its own element and nothing is reallocated.
    std::vector<std::string> answers(8);
    in_threads(8, [&](int i) {
        auto a = call("add_service_material",
                      {{"input", {{"service_id", s}, {"item_id", resin}, {"quantity_needed", i + 1}}}});
        answers[i] = a.ok ? "ok" : a.value.get<std::string>();
    });
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), 1);
    // The losers must get the ordinary refusal, not a locking error.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "This item is already added to the service"), 7);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM service_materials"), 1);
}

TEST_F(ConcurrencyTest, ConcurrentRenamesLeaveEveryServiceOnTheFinalName) {
    const std::string cat = category("Cleaning");
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(service({{"name", "S" + std::to_string(i)}, {"category", "Cleaning"}}));
    std::atomic<int> failures{0};
    in_threads(8, [&](int i) {
        if (!call("update_service_category", {{"id", cat}, {"input", {{"name", "Name " + std::to_string(i)}}}}).ok)
            ++failures;
    });
    EXPECT_EQ(failures.load(), 0);
    // The last rename to land is not predictable, so the winner is read back. A rename working
    // from a stale old name would match no services and leave them on an earlier name.
    const std::string final_name = sql_text("SELECT name FROM service_categories WHERE id = '" + cat + "'");
    for (const auto& id : ids)
        EXPECT_EQ(sql_text("SELECT category FROM services WHERE id = '" + id + "'"), final_name) << id;
}

}  // namespace
