#pragma once
// Settings only tests give the sync program (through its environment), all
// off by default.
#include <string_view>

// QUENBOX_TEST_SKIP_UPLOAD=<file name>: the first upload of a file of that
// name is booked as done without being sent: a build broken on purpose, for
// the checks that must catch the edit it loses.
bool TestSkipsUpload(std::u16string_view fileName);
