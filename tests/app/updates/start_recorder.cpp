// Stands in for a newly installed application image: writes the folder it was started in and its
// arguments, one per line, to the file named by QUORVIN_START_RECORD.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("QUORVIN_START_RECORD");
  if (!record) return 2;
  char folder[4096];
  if (!getcwd(folder, sizeof folder)) return 3;
  // Written aside and renamed, so that a reader never sees half of it.
  const std::string partial = std::string(record) + ".partial";
  {
    std::ofstream out(partial);
    out << folder << '\n';
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  return std::rename(partial.c_str(), record) == 0 ? 0 : 4;
}
