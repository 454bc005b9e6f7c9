// The real program's state view, as its page reads it.
#pragma once

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "queue/snapshot.hpp"
#include "support/program.hpp"

namespace marlivo::test {

// GET /api/state, decoded; a failure is reported to the running test.
inline StateView stateOf(Program& p) {
    StateView v;
    auto r = p.get("/api/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(json::decodeDocument(r.body, v)) << r.body;
    return v;
}

// The first job of the state view, or an empty one when there is none.
inline JobView firstJob(Program& p) {
    auto v = stateOf(p);
    return v.Jobs && !v.Jobs->empty() ? v.Jobs->front() : JobView{};
}

}  // namespace marlivo::test
