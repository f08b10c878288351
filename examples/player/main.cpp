// keel-player: the service with the Player module registered. Like every
// keel service it reads "config.xml" from its working folder and logs below
// "LOG" there; the allow-list comes from root/Player/AllowIps.
#include <stdexcept>

#include <keel/keel.h>

#include "player.h"

int main() {
  return keel::RunService([] {
    auto settings = player::LoadSettings("config.xml");
    if (!settings) throw std::runtime_error(settings.error().Message);
    player::ApplyAllowList(settings->AllowIps);
    player::Register(*settings);
  });
}
