// keel-demo: the service with a demo API module, "Kinds", that shows every
// parameter kind a method can declare and every failure path. Each method
// answers with Code 0 and the converted argument as Value.
//
//   curl -d '["abc", 5]' http://127.0.0.1:8080/Api/Kinds/Pair
//   {"Code":0,"Status":0,"Message":"","Value":["abc",5]}
#include "demoModules.h"
#include "entry/entry.h"
#include "framework/ipMgr/ipMgr.h"

int main() {
  return keel::entry::RunService([] {
    keel::examples::demo::RegisterDemoModules(/*withSleep=*/true);
    keel::framework::ipMgr::AddIp("127.0.0.1");
    keel::framework::ipMgr::AddIp("::1");
  });
}
