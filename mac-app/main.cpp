// orva-updater: updates the firmware of an Orva controller.
#include "mac-app/ApplicationMain.h"

int main(int argc, char** argv) { return orva::app::OrvaApplicationMain(argc, argv); }
