#pragma once
// Texts the operator sees in the main window, in one place so that the
// window, its logic and the tests agree on them.
#include <array>

#include "project/Preflight.h"

namespace ZelvoBrisa::texts {

// Each constant is a pointer to a literal, so == between two of them compares addresses; compare
// the text through a string type instead.
inline constexpr const char* kCaption = "Brisa (V 1.2)";

// Flash button and job status box.
inline constexpr const char* kFlash = "Flash";
inline constexpr const char* kAbort = "Abort";
inline constexpr const char* kStarting = "Starting...";
inline constexpr const char* kProgramming = "Programming...";
inline constexpr const char* kCrcCalculating = "File CRC Calculating...";
inline constexpr const char* kRequestDownloading = "Request Downloading...";
inline constexpr const char* kVerifying = "Verifying...";
inline constexpr const char* kProgrammingSuccess = "Programming Success...";
inline constexpr const char* kProgrammingFailure = "Programming Failure...";

// Status strip.
inline constexpr const char* kStatusLabel = "status";
inline constexpr const char* kTotalLabelStart = "Total FlashSize : 0";
inline constexpr const char* kCurrentLabelStart = "Current Flashing : 0 ";
inline constexpr const char* kBaudLabelStart = "Baud Rate : ";
inline constexpr const char* kSelectedCan = "Selected CAN";
inline constexpr const char* kSelectedUsb = "Selected USB";
inline constexpr const char* kAddProject = "Add a Project";
// Information list: what the project check found that the job passes over.
inline constexpr const char* kWarningLine = "warning: ";
// Datablock list: a row whose flash file was not there when the project was read.
inline constexpr const char* kMissingMark = " (missing)";
inline constexpr const char* kMissingTip = "The flash file is missing: Flash refuses this datablock while it is selected";

// Messages.
inline constexpr const char* kConnectDevice = "Connect The device and click the Flash button again";
inline constexpr const char* kDoipConnectFailedStart = "The ECU could not be reached over DoIP:\n";
inline constexpr const char* kDoipConnectFailedEnd = "\n\nCheck the network connection and click the Flash button again";
inline constexpr const char* kDoipConnectFailedLine = "DoIP connect failed: ";
inline constexpr const char* kFlashed = "Successfully Flashed";
inline constexpr const char* kFlashedCaption = "Sucesses!";
inline constexpr const char* kFlashFailed = "Flashing Failed";
inline constexpr const char* kFlashFailedCaption = "Failed!";
// The failure box's lines on where the job failed.
inline constexpr const char* kFailureStage = "Stage";
inline constexpr const char* kFailureService = "Service";
inline constexpr const char* kFailureNrc = "Negative response";
inline constexpr const char* kFailureLink = "Link error";
inline constexpr const char* kSaveWarning = "Failed to save!! Kindly check zProj is loaded properly";
inline constexpr const char* kUsbNotAvailable = "USB flashing is not available; choose Tool > Interface > CAN.";
// The line break at the end puts whatever is appended on a line of its own.
inline constexpr const char* kContactStart = "Kindly Call below given Number: \n";
inline constexpr const char* kLoadProjectFirst = "Please Load a Project and add";
inline constexpr const char* kLogCannotOpen = "Error: Unable to open file for writing.";
inline constexpr const char* kCloseWhileRunning =
    "A flash job is still running. Abort it and close Brisa once the ECU has been left in a safe state?";

// A station on the Flash page.
inline constexpr const char* kOpenStationTitle = "Select a Station File";
// toQtFilters takes the patterns from the label's parentheses when the label ends with them, and
// then ignores the part behind the bar. Keep both in step, or the chooser lists files by the label
// alone.
inline constexpr const char* kOpenStationFilter = "Station Files (*.json)|*.json|All Files (*.*)|*.*";
inline constexpr const char* kStationFlashing = "Station Flashing...";
inline constexpr const char* kStationAborting = "Station Aborting...";
// This text and the next guard opposite directions: a running station blocks opening a project,
// and a running job blocks opening a station.
inline constexpr const char* kStationStillRunning =
    "The station is still flashing. Abort it or wait for its end before opening a project.";
inline constexpr const char* kJobStillRunning =
    "A flash job is still running. Open the station once it has ended.";

// The DoIP group of the Communication page; an empty field takes the link's default.
inline constexpr const char* kDoipHeader = "DoIP settings";
inline constexpr const char* kDoipCanNote =
    "This project flashes over DoIP. The CAN settings below are kept in the project but not used.";
inline constexpr const char* kDoipDefaultTester = "0E00";
inline constexpr const char* kDoipDefaultFunctional = "E400";
inline constexpr const char* kDoipDefaultActivation = "00";
inline constexpr const char* kDoipEcuFromActivation = "from routing activation";

// Expand/Minimize button.
inline constexpr const char* kMinimize = "Minimize";
inline constexpr const char* kExpand = "Expand";

// Bit-rate choices of the Communication page, in their order.
using ::ZelvoBrisa::kBaudRates;

// File dialogs: "Label|pattern|Label|pattern".
inline constexpr const char* kLoadTitle = "Select a .zProj File";
// The second pair lets the operator reach files with another extension; its *.* becomes * in
// toQtFilters, so names without a dot are listed too.
inline constexpr const char* kLoadFilter = "ZProject Files (*.zProj)|*.zProj|All Files (*.*)|*.*";
inline constexpr const char* kLogTitle = "Save Log File";
inline constexpr const char* kLogFilter = "Log files (*.log)|*.log|All files (*.*)|*.*";
inline constexpr const char* kSecurityTitle = "Select a Security File";
// Seed-key libraries are shared objects on Linux, so they are offered first.
inline constexpr const char* kSecurityFilter =
    "Shared Library (*.so)|*.so|Dynamic Link Library (*.dll)|*.dll|All files (*.*)|*.*";
// Passed with the filter below to the chooser that the Datablock dialog opens from its Browse
// button.
inline constexpr const char* kFlashFileTitle = "Select the Flashing File";
inline constexpr const char* kFlashFileFilter =
    "Hex/S19/MOT/SREC Files (*.hex;*.s19;*.mot;*.srec)|*.hex;*.s19;*.mot;*.srec|All Files (*.*)|*.*";

}  // namespace ZelvoBrisa::texts
