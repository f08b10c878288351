// The service: every module started in order, no API module registered;
// the allow-list holds only the entries of root/AllowedIps. Every API call
// is answered with a failure status (IPForbid for a client off the list
// outside debug mode, NotSpecificMethod otherwise).
#include "entry/entry.h"

int main() { return keel::entry::RunService(); }
