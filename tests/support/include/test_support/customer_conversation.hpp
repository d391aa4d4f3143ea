#pragma once

// A three-turn conversation about the demo shop's customers, for the tests of follow-ups: a
// first question, a follow-up that needs it ("and per country?") and one that needs both ("only
// the top two"), with the standalone questions a model would make of them and the query that
// answers each.

#include <string>

#include "test_support/scripted_model.hpp"

namespace test_support::customer_conversation {

inline constexpr const char* kFirst = "How many customers are there?";
inline constexpr const char* kSecond = "and per country?";
inline constexpr const char* kSecondMeant = "How many customers are there in each country?";
inline constexpr const char* kThird = "only the top two";
inline constexpr const char* kThirdMeant = "Which two countries have the most customers?";
inline constexpr const char* kFirstSql = "SELECT COUNT(*) AS customers FROM customers";
inline constexpr const char* kSecondSql =
    "SELECT country, COUNT(*) AS customers FROM customers GROUP BY country "
    "ORDER BY customers DESC, country";
inline constexpr const char* kThirdSql =
    "SELECT country, COUNT(*) AS customers FROM customers GROUP BY country "
    "ORDER BY customers DESC, country LIMIT 2";
// What the analysis code of each standalone question prints; the default answer is "Answer: "
// and that.
inline constexpr const char* kFirstPrinted = "customers counted";
inline constexpr const char* kSecondPrinted = "per country";
inline constexpr const char* kThirdPrinted = "top two";

// Scripts the three questions on `model`: the SQL and code of each standalone question, and the
// standalone question of each follow-up, dressed by `second_habit` and `third_habit` (messy
// answers; empty: clean JSON).
inline void script(ScriptedModel& model, ScriptedModel::Habit second_habit = {},
                   ScriptedModel::Habit third_habit = {}) {
  auto answer = [&model](const char* question, const char* sql, const char* printed) {
    ScriptedModel::Script s;
    s.sql = {sql};
    s.code = {std::string("print('") + printed + "')"};
    model.set_script(question, s);
  };
  answer(kFirst, kFirstSql, kFirstPrinted);
  answer(kSecondMeant, kSecondSql, kSecondPrinted);
  answer(kThirdMeant, kThirdSql, kThirdPrinted);
  ScriptedModel::Script second;
  second.standalone_question = kSecondMeant;
  second.habit = std::move(second_habit);
  model.set_script(kSecond, second);
  ScriptedModel::Script third;
  third.standalone_question = kThirdMeant;
  third.habit = std::move(third_habit);
  model.set_script(kThird, third);
}

}  // namespace test_support::customer_conversation
