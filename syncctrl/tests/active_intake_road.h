#pragma once
// A push road into a real manager installed as the active one: the engine's
// server calls go to the stand-in as kim, the four root types are selected,
// notice records reach the test thread as the host's main thread's, and the
// push session's controller is made (not connected).
#include <memory>

#include "MqttSyncController.h"
#include "determine_support.h"
#include "push_intake_support.h"
#include "push_road_support.h"

namespace mqtttest {

class ActiveIntakeRoadTest : public PushRoadTest<dettest::DetermineTest> {
 protected:
  using PushRoadTest::PushRoadTest;
  void SetUp() override {
    PushRoadTest::SetUp();
    if (HasFatalFailure()) return;
    PointServerApiAt("kim");
    RootTypes({OLBRIX_FOLDER_PERSONAL, OLBRIX_FOLDER_SHARED, OLBRIX_FOLDER_GROUP, OLBRIX_FOLDER_PUBLIC});
    active = std::make_unique<intaketest::ActiveManager>(*mgr);
    notices = std::make_unique<intaketest::MainThreadNotices>();
    controller = std::make_unique<CMqttSyncController>(session);
  }
  void TearDown() override {
    controller.reset();
    notices.reset();
    active.reset();
    PushRoadTest::TearDown();
  }

  CMqttSession session;
  std::unique_ptr<intaketest::ActiveManager> active;
  std::unique_ptr<intaketest::MainThreadNotices> notices;
  std::unique_ptr<CMqttSyncController> controller;
};

}  // namespace mqtttest
