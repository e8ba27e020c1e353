// ISwitcher: a switching policy that would pick the pool to mine from the pool manager; the manager's
// own profit switch is the policy in use, and nothing makes a switcher yet.
#pragma once

#include <utility>

#include "pools/stratummanager.h"
#include "vlib/astring.h"

class ISwitcher
{
public:
    explicit ISwitcher(AString name) : name_(std::move(name)) {}
    virtual ~ISwitcher() = default;
    ISwitcher(const ISwitcher&) = delete;
    ISwitcher& operator=(const ISwitcher&) = delete;

    // Takes in the manager's latest ranking; the policies here keep nothing.
    virtual void update() {}
    // The manager the policy reads (not owned).
    virtual void setContext(PoolManager* context) { context_ = context; }
    // The pool to mine; the policies here choose none.
    virtual PoolManager::Pool select() { return nullptr; }

    const AString& name() const { return name_; }
    PoolManager* context() const { return context_; }

private:
    const AString name_;
    PoolManager* context_ = nullptr;
};

// Stays with one pool.
class FixedSwitcher : public ISwitcher
{
public:
    FixedSwitcher() : ISwitcher("fixed") {}
};

// Follows the most profitable pool.
class ProfitSwitcher : public ISwitcher
{
public:
    ProfitSwitcher() : ISwitcher("profit") {}
};
