// The service: every module started in order, no API module registered, an
// empty allow-list. Every API call is answered with a failure status.
#include "entry/entry.h"

int main() { return keel::entry::RunService(); }
