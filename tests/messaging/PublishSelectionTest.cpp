/*
 * Tests that LocationPublishParameter::startPublishing and stopPublishing write the publish
 * switches, mode flags, publisher flag and metadata into the settings, and ask a recording broker
 * to connect or disconnect. The fixture's broker_ keeps every request in calls(), in order, across
 * a whole test, so later checks count on the earlier ones. switchesOn reads the settings back as
 * the names of the option fields that are true. A null choice clears every switch, and a given
 * choice replaces the earlier one whole.
 */
#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "messaging/LocationPublishParameter.h"
#include "messaging/LocationMessageFixture.h"
#include "platform/SettingValue.h"

namespace pelk {
namespace {

using nlohmann::json;

class PublishSelectionTest : public test::LocationMessageTest {
 protected:
  // The broker is installed in the constructor, so it is in place before a test body makes its
  // first publishing call.
  PublishSelectionTest() { broker_.install(); }

  // The switch keys that read true.
  static std::set<std::string> switchesOn() {
    std::set<std::string> on;
    // Only fields whose key reads true are named; with none true the set is empty.
    for (const auto& f : LocationPublishParameter::optionFields()) {
      if (SharedUtil::getDefaultBoolean(f.key)) on.insert(f.name);
    }
    return on;
  }
};

TEST_F(PublishSelectionTest, ChoosingWithoutAnObjectClearsEverySwitchAndTurnsThePublisherOn) {
  // Both modes share one broker, so the loop leaves two entries in calls().
  for (bool save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "publish-only");
    // A switch and a metadata dictionary are seeded first, so the checks show that a null choice
    // clears them.
    SharedUtil::setDefaultBoolean(true, kLocationPublishspeed);
    SharedUtil::setDefaultDictionary(json{{"old", 1}}, kLocationPublishMeta_data);
    broker_.set(false, true);
    LocationPublishParameter::startPublishing(save, nullptr);
    auto suite = SharedUtil::userDefaultValue();
    for (const auto& f : LocationPublishParameter::optionFields()) {
      auto v = suite->value(f.key);
      ASSERT_TRUE(v) << f.key;
      // Each option key must be present and read false, not merely be missing.
      EXPECT_EQ(v->boolValue(), std::optional<bool>(false)) << f.key;
    }
    auto meta = suite->value(kLocationPublishMeta_data);
    ASSERT_TRUE(meta);
    // Without an object the metadata is stored as the boolean false, not as an empty dictionary.
    EXPECT_EQ(meta->boolValue(), std::optional<bool>(false));
    // The save and publish-only flags always hold opposite values: save true gives save on and
    // only off.
    EXPECT_EQ(SharedUtil::getDefaultBoolean(kLocationPublishSave), save);
    EXPECT_EQ(SharedUtil::getDefaultBoolean(kLocationPublishOnly), !save);
    EXPECT_TRUE(SharedUtil::getDefaultBoolean(KLocationPublisher));
  }
  // Not connected: each choice asked for a connection, with the publisher on.
  EXPECT_EQ(broker_.calls(), (std::vector<std::string>{"connect (publisher on)", "connect (publisher on)"}));
  // Connected: asked all the same; the connection's owner joins the one that is up.
  broker_.set(true, true);
  LocationPublishParameter::startPublishing(true, nullptr);
  // Two requests from the loop plus this one make three.
  EXPECT_EQ(broker_.calls().size(), 3u);
  EXPECT_EQ(broker_.calls().back(), "connect (publisher on)");
}

TEST_F(PublishSelectionTest, EachModeStoresItsOwnFieldsOfTheObject) {
  struct Case {
    const char* name;
    bool save;
    std::vector<bool PelkPublish::*> fields;
    std::set<std::string> stored;
  };
  // stored holds the field names expected to read true afterwards. In save mode user_id and speed
  // are not stored, while device_model and airplane_mode are.
  const Case cases[] = {
      {"save ignores standard fields", true, {&PelkPublish::user_id, &PelkPublish::speed}, {}},
      {"save keeps the extras it sends", true, {&PelkPublish::device_model, &PelkPublish::user_id}, {"device_model"}},
      {"save keeps airplane mode", true, {&PelkPublish::airplane_mode}, {"airplane_mode"}},
      {"publish-only keeps every field",
       false,
       {&PelkPublish::course, &PelkPublish::activity, &PelkPublish::airplane_mode, &PelkPublish::os_version,
        &PelkPublish::horizontal_accuracy, &PelkPublish::vertical_accuracy},
       {"course", "activity", "airplane_mode", "os_version", "horizontal_accuracy", "vertical_accuracy"}},
      {"nothing on", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PelkPublish choice;
    // Each member pointer sets one field to true on a fresh, all-false choice.
    for (auto field : c.fields) choice.*field = true;
    LocationPublishParameter::startPublishing(c.save, &choice);
    EXPECT_EQ(switchesOn(), c.stored);
    // The object is read during the call only.
    choice.battery_saver = true;
    EXPECT_EQ(switchesOn(), c.stored);
  }
  // A later choice replaces the whole earlier one.
  PelkPublish speed;
  speed.speed = true;
  LocationPublishParameter::startPublishing(false, &speed);
  EXPECT_EQ(switchesOn(), std::set<std::string>{"speed"});
  // A null choice after a real one leaves no switch on.
  LocationPublishParameter::startPublishing(true, nullptr);
  EXPECT_TRUE(switchesOn().empty());
}

TEST_F(PublishSelectionTest, MetaDataIsStoredWithoutTheEntriesThatCannotBeKept) {
  struct Case {
    const char* name;
    std::optional<json> meta;
    json stored;  // {} when nothing is stored
  };
  const Case cases[] = {
      {"absent", std::nullopt, json::object()},
      {"empty", json::object(), json::object()},
      {"plain", json{{"fleet", "north"}, {"n", 3}, {"tags", {"a", "b"}}},
       json{{"fleet", "north"}, {"n", 3}, {"tags", {"a", "b"}}}},
      {"null, NaN and bad text dropped",
       json{{"keep", true}, {"null", nullptr}, {"nan", std::nan("")}, {"text", "\xc3\x28"}, {"deep", {{"x", nullptr}}}},
       json{{"keep", true}}},
      {"not an object", json::array({1, 2}), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier dictionary is seeded for every case, so absent or non-object metadata must
    // replace it with an empty object.
    SharedUtil::setDefaultDictionary(json{{"earlier", "choice"}}, kLocationPublishMeta_data);
    PelkPublish choice;
    choice.meta_data = c.meta;
    LocationPublishParameter::startPublishing(false, &choice);
    EXPECT_EQ(SharedUtil::getDefaultDictionary(kLocationPublishMeta_data), c.stored);
  }
}

TEST_F(PublishSelectionTest, StopPublishingTurnsThePublisherOffBeforeItDisconnects) {
  PelkPublish choice;
  choice.course = true;
  LocationPublishParameter::startPublishing(false, &choice);
  // The broker is marked connected before stopping, so the disconnect request is made while a
  // connection is up.
  broker_.set(true, true);
  LocationPublishParameter::stopPublishing();
  // The disconnect reconnects while the switch is on; it must find it off.
  EXPECT_EQ(broker_.calls(), (std::vector<std::string>{"connect (publisher on)", "disconnect (publisher off)"}));
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(KLocationPublisher));
  // Stopping leaves the last choice's switches and mode flags as they were: course stays on, and
  // publish-only stays on because save was false.
  EXPECT_EQ(switchesOn(), std::set<std::string>{"course"});
  EXPECT_FALSE(SharedUtil::getDefaultBoolean(kLocationPublishSave));
  EXPECT_TRUE(SharedUtil::getDefaultBoolean(kLocationPublishOnly));

  // Not connected: asked all the same; the connection's owner has nothing to close.
  broker_.set(false, true);
  LocationPublishParameter::stopPublishing();
  // One connect and two disconnects make three requests.
  EXPECT_EQ(broker_.calls().size(), 3u);
  EXPECT_EQ(broker_.calls().back(), "disconnect (publisher off)");
}

// An app's metadata nested far deeper than the settings can keep is dropped
// before anything recursive looks at it (it used to exhaust the stack).
TEST_F(PublishSelectionTest, MetaDataNestedTooDeepIsDropped) {
  // nested(levels) wraps 1 in levels-1 arrays; for example, nested(3) is [[1]].
  auto nested = [](int levels) {
    json value = 1;
    for (int i = 1; i < levels; ++i) {
      json wrap = json::array();
      wrap.push_back(std::move(value));
      value = std::move(wrap);
    }
    return value;
  };
  // The stored dictionary takes one level of depth, so deepest just fits, deepest+1 is one level
  // over, and 100000 is far over.
  const int deepest = platform::SettingValue::kMaxDepth - 1;  // inside the stored dictionary
  PelkPublish choice;
  choice.meta_data = json{{"keep", "yes"}, {"deepest", nested(deepest)}};
  (*choice.meta_data)["too deep"] = nested(deepest + 1);
  (*choice.meta_data)["far too deep"] = nested(100000);
  LocationPublishParameter::startPublishing(false, &choice);
  // Only the entries within the depth limit remain.
  EXPECT_EQ(SharedUtil::getDefaultDictionary(kLocationPublishMeta_data),
            (json{{"keep", "yes"}, {"deepest", nested(deepest)}}));
}

}  // namespace
}  // namespace pelk
