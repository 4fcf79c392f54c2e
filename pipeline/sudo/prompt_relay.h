#pragma once
// sudo's password prompt, answered once and cut out of what the user sees.
#include <string>

namespace kestrimor {

// Passes the child's stderr (`from`) on to `to` until it ends, with every copy of `prompt` cut
// out; the first one is answered with `answer` and a line feed on `answerFd`, which is closed
// then. A prompt shown again (a refused password) gets nothing: the child reads the end of its
// input. Closes all three descriptors and wipes the answer.
void RelayUntilPrompt(int from, int to, int answerFd, std::string prompt, std::string answer);

}  // namespace kestrimor
