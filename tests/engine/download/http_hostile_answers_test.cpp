// Hostile answers over http (hostile_answers.h).
#include "tests/engine/download/hostile_answers.h"

namespace nimbrel::test {
namespace {

class HttpHostileAnswers : public HostileAnswers {};
NIMBREL_HOSTILE_ANSWER_TESTS(HttpHostileAnswers, false)

}  // namespace
}  // namespace nimbrel::test
