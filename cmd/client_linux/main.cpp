#include "logger/log.h"

int main() {
  mesh::log::line("The client is not built yet");
  return 1;
}
