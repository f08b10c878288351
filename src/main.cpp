// The service: every module started in order, no API module registered, an
// empty allow-list. Every API call is answered with a failure status.
#include "common/webServer/entry/entry.h"

int main() { return keel::common::webServer::entry::RunService(); }
