#pragma once
// Readers and writers of a project's settings.
#include <string>

#include "models/Models.h"

namespace ZelvoBrisa {

class FlashConfigAttributes {
public:
    virtual ~FlashConfigAttributes() = default;

    // settings.XML_PROJECT_FILE_PATH names the project; returns the record
    // with what could be read from it. Never throws.
    virtual RovadavDataModels::CanDeviceSettingsAttributes ReadSettings(
        RovadavDataModels::CanDeviceSettingsAttributes settings) = 0;
    // Writes the settings into the existing project file; false on any failure.
    // Never throws.
    virtual bool WriteSettings(const RovadavDataModels::CanDeviceSettingsAttributes& settings) = 0;

    // Console lines only; nothing in the program calls them.
    void Initialize();
    void Shutdown();
};

// The project document's Communication and ProgrammingFiles sections.
//
// Document frame: root TemplateInfo; Communication holds BuadRate,
// PhysicalCANID, FunctionalCANID, ResponseCANID; ProgrammingFiles holds one
// FileInfo per datablock (attribute Select "True"/"False", children Type,
// Datablock, Checksum, Signature, Path, Security_Dll_Path) and is written as
// the root's last child, so the template's own rule elements (Checksum) come
// first for the engine's document-wide searches. An optional DoIP element
// beside Communication (Address, Discover, TesterAddress, EcuAddress,
// FunctionalAddress, ActivationType, Tls/CaFile) makes the project flash over
// Ethernet; its texts are read as stored (project/DoipProject.h checks them).
// Everything else in the document is left as it is.
class CANSettings final : public FlashConfigAttributes {
public:
    // Datablock keys are "File" + the position among all child nodes of
    // ProgrammingFiles (a comment takes a number too). A FileInfo child that is
    // missing reads as empty text, as does a missing Communication child; a
    // missing Select reads as not selected.
    // Failures are written as "Error: " + reason to stderr and the record is
    // returned as filled so far.
    RovadavDataModels::CanDeviceSettingsAttributes ReadSettings(
        RovadavDataModels::CanDeviceSettingsAttributes settings) override;
    // A missing Communication element is not created; a missing child of it
    // is. With settings.Doip the DoIP element is written (created after
    // Communication if missing, its unknown children kept); without it the
    // element stays as the file has it. The file is replaced through a temporary file, so a failed write
    // leaves it whole.
    bool WriteSettings(const RovadavDataModels::CanDeviceSettingsAttributes& settings) override;

    // Why the last ReadSettings or WriteSettings failed; empty after a success.
    std::string lastError;

private:
    void fail(const std::string& reason);
};

// Declared for a USB interface that does not exist yet; never used.
// Abstract: it implements neither operation.
class USBSettings : public FlashConfigAttributes {};

}  // namespace ZelvoBrisa
