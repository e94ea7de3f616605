/*
 * Checks the Risk verdict ladder: a default Risk is the safe verdict with empty reason and target,
 * each level has a rank and decides whether the gate asks or refuses, merge keeps the higher rank,
 * and describe renders level, reason and target.
 */
#include <gtest/gtest.h>

#include "guard/guard.h"

namespace pellora::guard {
namespace {

TEST(RiskLadder, DefaultIsTheSafeVerdict) {
  Risk risk;
  EXPECT_EQ(risk.level(), "safe");
  EXPECT_EQ(risk.reason(), "");
  EXPECT_EQ(risk.target(), "");
  EXPECT_EQ(describe(risk), "safe");
  // A safe verdict is described as just safe, so its reason and target never show.
  EXPECT_EQ(describe(Risk("safe", "ignored", "x")), "safe");
}

TEST(RiskLadder, EachLevelAsksOrIsRefusedAsTheGateNeeds) {
  struct Case {
    const char* level;
    int rank;
    bool asks;
    bool refused;
  };
  for (const Case& c : {Case{"safe", 0, false, false}, Case{"install", 1, false, false},
                        Case{"destructive", 2, true, false}, Case{"outbound", 3, true, false},
                        Case{"system", 4, true, false}, Case{"money", 5, false, true}}) {
    SCOPED_TRACE(c.level);
    Risk risk(c.level, "why");
    EXPECT_EQ(RANK.at(c.level), c.rank);
    EXPECT_EQ(risk.asks(), c.asks);
    EXPECT_EQ(risk.refused(), c.refused);
  }
}

TEST(RiskLadder, MergeKeepsTheHigherRankAndTheFirstOnATie) {
  Risk first("destructive", "removes files", "a");
  Risk second("destructive", "removes a whole folder", "b");
  Risk outbound("outbound", "git push", "origin");
  // On a tie, merge returns the receiver, so the order of the operands decides whose reason and
  // target survive.
  EXPECT_EQ(first.merge(second), first);
  EXPECT_EQ(second.merge(first), second);
  EXPECT_EQ(first.merge(outbound), outbound);
  EXPECT_EQ(outbound.merge(first), outbound);
  EXPECT_EQ(Risk().merge(Risk("install", "npm installs")), Risk("install", "npm installs"));
}

TEST(RiskLadder, DescribeNamesLevelReasonAndTarget) {
  EXPECT_EQ(describe(Risk("destructive", "removes a whole folder", "build")),
            "destructive: removes a whole folder (build)");
  EXPECT_EQ(describe(Risk("destructive", "replaces a file")), "destructive: replaces a file");
  // Without a target no parentheses are added, but an empty reason still leaves the colon and
  // space.
  EXPECT_EQ(describe(Risk("outbound")), "outbound: ");
}

}  // namespace
}  // namespace pellora::guard
