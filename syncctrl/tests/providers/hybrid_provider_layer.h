#pragma once
// The placeholder layer calls the test provider makes. The provider links
// no platform layer of its own: the program that loads it hands it its own
// through QbxTestBindLayer, so provider and program share one placeholder
// layer, as programs share one system.
#include "plat/cloudfiles.h"

struct QbxTestLayer {
  decltype(&plat::cf::RegisterSyncRoot) registerSyncRoot = nullptr;
  decltype(&plat::cf::ConnectSyncRoot) connectSyncRoot = nullptr;
  decltype(&plat::cf::DisconnectSyncRoot) disconnectSyncRoot = nullptr;
  decltype(&plat::cf::Execute) execute = nullptr;
};

inline QbxTestLayer QbxTestLayerOfThisProgram() {
  QbxTestLayer l;
  l.registerSyncRoot = &plat::cf::RegisterSyncRoot;
  l.connectSyncRoot = &plat::cf::ConnectSyncRoot;
  l.disconnectSyncRoot = &plat::cf::DisconnectSyncRoot;
  l.execute = &plat::cf::Execute;
  return l;
}
using QbxTestBindLayerFn = void (*)(const QbxTestLayer*);
