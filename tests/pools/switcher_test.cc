// The switching policies beside the pool manager: their names, their context, and that they choose no
// pool (the manager's own switch decides).
#include <gtest/gtest.h>

#include <memory>

#include "pools/switcher.h"

namespace {

TEST(Switcher, PoliciesKeepTheirContextAndChooseNoPool)
{
    PoolManager manager(PoolManagerDeps{});
    std::unique_ptr<ISwitcher> fixed = std::make_unique<FixedSwitcher>();
    std::unique_ptr<ISwitcher> profit = std::make_unique<ProfitSwitcher>();
    struct Case
    {
        ISwitcher& switcher;
        const char* name;
    } cases[] = {{*fixed, "fixed"}, {*profit, "profit"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.switcher.name(), c.name);
        EXPECT_EQ(c.switcher.context(), nullptr);
        c.switcher.setContext(&manager);
        EXPECT_EQ(c.switcher.context(), &manager);
        c.switcher.update();
        EXPECT_EQ(c.switcher.select(), nullptr);
        c.switcher.setContext(nullptr);
        EXPECT_EQ(c.switcher.context(), nullptr);
    }
}

} // namespace
