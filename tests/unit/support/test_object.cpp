// A small loadable object for the shared-object tests.
extern "C" {
int zeplo_test_answer() { return 42; }
const char* zeplo_test_answer_format_string = "%d";
}
