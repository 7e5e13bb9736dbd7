// gpibtest: runs the measurement script through the controller named by argv[1].
#include "gpibtest.h"

int main(int argc, char* argv[]) { return gpibtest_main(argc, argv); }
