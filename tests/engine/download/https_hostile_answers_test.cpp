// Hostile answers over https (hostile_answers.h).
#include "tests/engine/download/hostile_answers.h"

namespace nimbrel::test {
namespace {

class HttpsHostileAnswers : public HostileAnswers {};
NIMBREL_HOSTILE_ANSWER_TESTS(HttpsHostileAnswers, true)

}  // namespace
}  // namespace nimbrel::test
