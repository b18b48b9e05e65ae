#include "lib/startup.hpp"
#include "platform/shell.hpp"

int main() { return zub::run(zub::platform::make_headless_shell()); }
