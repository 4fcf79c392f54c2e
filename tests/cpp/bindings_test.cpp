/*
 * Checks the table of named methods that MakeBindings builds over an App, and the JSON form of a
 * build configuration. The Bindings tests start from a fresh App and, apart from the one that
 * lists the names, send a method name and a JSON array of arguments through Dispatch. An answer
 * has two layers: the outer one holds either a result or an error text, and the inner one may hold
 * a value, hence the double dereference. No build is started here, so the expected answers are
 * those of an App that has built nothing.
 */
#include "app/bindings.h"

#include <gtest/gtest.h>

#include <set>

#include "app/app.h"
#include "common/build_version.h"

using namespace kestrimor;
using nlohmann::json;

TEST(Bindings, ExposeTheTwentyFourMethodsTheBuildsOutputActionsAndItsLog) {
  App app;
  std::set<std::string> names;
  for (const auto& b : MakeBindings(app)) names.insert(b.name);
  const std::set<std::string> expected = {
      "GetVersion",   "GetSettings",         "SetTheme",           "SetLanguage",
      "GetEULA",      "IsEULAAccepted",      "AcceptEULA",         "GetLanguageResources",
      "SelectFile",   "SelectMultipleFiles", "SelectDirectory",    "LoadConfig",
      "SaveConfig",   "CheckRootPermission", "SetSudoPassword",    "HasSudoPassword",
      "StartBuild",   "GetBuildStatus",      "CancelBuild",        "ViewImageHistory",
      "TrackEvent",   "SetAnalyticsEnabled", "IsAnalyticsEnabled", "GetAnalyticsClientID",
      "ShowInFolder", "OpenBuildLog",        "GetBuildLog",        "GetBuildLogText"};
  EXPECT_EQ(names, expected);
  // The set above folds equal names into one, so only the size of the table itself shows a method
  // entered twice.
  EXPECT_EQ(MakeBindings(app).size(), 28u);
}

TEST(Bindings, OutputActionsRejectBeforeAnyBuild) {
  App app;
  auto table = MakeBindings(app);
  const std::vector<std::pair<std::string, std::string>> cases = {{"ShowInFolder", "no output image"},
                                                                  {"OpenBuildLog", "no build log"}};
  for (const auto& [method, text] : cases) {
    auto answer = Dispatch(table, method, json::array());
    ASSERT_FALSE(answer.has_value()) << method;
    EXPECT_EQ(answer.error(), text);
  }
}

TEST(Bindings, GetVersionAnswersTheBuildVersion) {
  App app;
  auto table = MakeBindings(app);
  auto answer = Dispatch(table, "GetVersion", json::array());
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  // The configured version may be empty, and the method then answers V1.0.0. The test follows both
  // cases, so it passes however the tree was configured.
  const std::string configured = kBuildVersion;
  EXPECT_EQ(**answer, configured.empty() ? "V1.0.0" : configured);
}

TEST(Bindings, TheLogIsReadByLineNumbers) {
  App app;
  auto table = MakeBindings(app);
  // Before any build: an empty log of build 0, whatever is asked.
  auto answer = Dispatch(table, "GetBuildLog", json::array({-1, 50}));
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  // Comparing the dumped text pins the order of the members as well as their values.
  EXPECT_EQ((**answer).dump(), R"({"build":0,"first":0,"total":0,"from":0,"lines":[]})");
  auto text = Dispatch(table, "GetBuildLogText", json::array({0, 0}));
  ASSERT_TRUE(text.has_value() && text->has_value());
  EXPECT_EQ(**text, "");
  // The page's numbers are doubles; a whole one is a number, anything else is refused.
  EXPECT_TRUE(Dispatch(table, "GetBuildLog", json::parse("[3.0, 10]")).has_value());
  // A text, a fraction, one argument short and none at all: a missing number is refused in the
  // same words as a wrong one.
  for (const char* args : {R"(["3", 10])", "[1.5, 10]", "[0]", "[]"}) {
    auto refused = Dispatch(table, "GetBuildLog", json::parse(args));
    ASSERT_FALSE(refused.has_value()) << args;
    EXPECT_NE(refused.error().find("expected a whole number"), std::string::npos) << args;
  }
}

TEST(Bindings, UnknownMethodRejects) {
  App app;
  auto answer = Dispatch(MakeBindings(app), "Nope", json::array());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "unknown method: Nope");
}

TEST(BuildConfigJson, MissingMembersAreEmptyAndUnknownOnesIgnored) {
  auto config =
      BuildConfigFromJson(json::parse(R"({"iso":"/a.iso","package":["/p.deb"],"extra":5,"isovERSION":"n"})"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->ISO, "/a.iso");
  EXPECT_EQ(config->Package, std::vector<std::string>{"/p.deb"});
  // A list left out of the JSON is read as an empty list, which is not the same as one never set:
  // ToJson writes the first as [] and the second as null.
  EXPECT_EQ(config->Logo, std::vector<std::string>{});
  EXPECT_EQ(config->Driver, std::vector<std::string>{});
  EXPECT_EQ(config->Config, std::vector<std::string>{});
  EXPECT_EQ(config->ISOVERSION, "n");
}

TEST(BuildConfigJson, WrongTypesAreRefused) {
  for (const char* text :
       {R"({"iso":5})", R"({"logo":"x"})", R"({"driver":[1]})", R"({"isovERSION":true})", "[]", "3"}) {
    // Adds the JSON text to a failure's message, since the check inside the loop does not say
    // which case it was on.
    SCOPED_TRACE(text);
    EXPECT_FALSE(BuildConfigFromJson(json::parse(text)).has_value());
  }
}

TEST(BuildConfigJson, ImageNameTravelsUnderItsOwnSpelling) {
  BuildConfig config;
  config.ISO = "/x.iso";
  config.ISOVERSION = "v2";
  const auto out = ToJson(config).dump();
  EXPECT_EQ(out,
            R"({"iso":"/x.iso","package":null,"logo":null,"driver":null,"config":null,"isovERSION":"v2"})");
  config.Package = std::vector<std::string>{};
  EXPECT_EQ(ToJson(config)["package"], nlohmann::ordered_json::array());
}

TEST(Bindings, ArgumentsOfTheWrongTypeReject) {
  App app;
  auto table = MakeBindings(app);
  auto answer = Dispatch(table, "SetTheme", json::array({5}));
  ASSERT_FALSE(answer.has_value());
  // Arguments are counted from one in the message, so element 0 of the array is argument 1.
  EXPECT_EQ(answer.error(), "argument 1: expected a text");
  answer = Dispatch(table, "SaveConfig", json::array({json::parse(R"({"logo":{}})")}));
  ASSERT_FALSE(answer.has_value());
  // Here the first argument is a valid text and the second is wrong, so checking only the first
  // would let the call through.
  answer = Dispatch(table, "TrackEvent", json::array({"x", 3}));
  ASSERT_FALSE(answer.has_value());
}
