// Writes the plug-in's en-US.ini at build time: the entries written by hand
// (the module's name, the main labels), then those that come from the rows
// (setting_texts.h).
//   obs_kestrel_locale HAND_WRITTEN_INI OUTPUT_INI
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "hosts/obs/setting_texts.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: obs_kestrel_locale HAND_WRITTEN_INI OUTPUT_INI\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "obs_kestrel_locale: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream hand;
  hand << in.rdbuf();
  const std::string rows = RowLocaleLines();
  // OBS's locale files end a text at its closing quote: a quote inside one
  // would cut it short.
  for (const PaneSetting& setting : PaneSettings())
    if ((LabelText(setting) + DescriptionText(setting)).find('"') != std::string::npos) {
      fprintf(stderr, "obs_kestrel_locale: the texts of %s hold a double quote\n", setting.row->name);
      return 1;
    }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << hand.str() << rows;
  out.close();
  if (!out) {
    fprintf(stderr, "obs_kestrel_locale: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
