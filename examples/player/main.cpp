// keel-player: the service with the Player module registered. Like every
// keel service it reads "config.xml" from its working folder and logs below
// "LOG" there; the allow-list comes from root/Player/AllowIps. The roster
// is in PlayerDB and cached in the Redis cache of root/DbConfig.
#include <stdexcept>

#include <keel/keel.h>

#include "player.h"

int main() {
  return keel::RunService([] {
    auto settings = player::LoadSettings("config.xml");
    if (!settings) throw std::runtime_error(settings.error().Message);
    player::ApplyAllowList(settings->AllowIps);
    // The table is made now when the database answers, else on first use.
    if (auto made = player::CreateTable(); !made) {
      keel::logUtilPlus::PrintAndWriteLogf(0, "Player: the table is not ready yet: %s", made.error().Message);
    }
    player::Register(*settings);
  });
}
