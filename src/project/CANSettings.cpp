/*
 * Moves a project's settings between its XML document and a CanDeviceSettingsAttributes record.
 * Reading fills the record section by section; writing loads the existing document, edits the
 * communication values, rebuilds the datablock list in memory and saves as the last step. Both
 * directions clear lastError first and turn whatever is thrown into that text through fail, so a
 * caller judges a read by lastError and a write by its return value.
 */
#include <exception>
#include <iostream>
#include <string>

#include "platform/Diagnostics.h"
#include "project/FlashConfigAttributes.h"
#include "project/XmlFile.h"

namespace ZelvoBrisa {

using RovadavDataModels::CanDeviceSettingsAttributes;
using RovadavDataModels::DataBlockAttributes;
using RovadavDataModels::DatablockMap;

namespace {

// Paired by index with the pointer arrays in ReadSettings and WriteSettings, so all three must
// keep the same order. BuadRate is spelled as the element is in the document; another spelling
// here would make existing projects read an empty bit rate.
constexpr const char* kCommunicationFields[] = {"BuadRate", "PhysicalCANID", "FunctionalCANID", "ResponseCANID"};

// Returns a copy because get() points into memory owned by the document, which is gone before the
// record is returned. A null node gives an empty string.
std::string textOf(const pugi::xml_node& n) { return n.text().get(); }

void appendTextElement(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node e = parent.append_child(name);
    // An empty value is written as an empty element.
    if (!text.empty()) e.text().set(text.c_str());
}

}  // namespace

void CANSettings::fail(const std::string& reason) {
    lastError = reason;
    brisa::platform::diag("Error: " + reason);
}

void FlashConfigAttributes::Initialize() { std::cout << "Flash Config Attributes Initialized" << std::endl; }
void FlashConfigAttributes::Shutdown() { std::cout << "Flash Config Attributes Shutdown" << std::endl; }

CanDeviceSettingsAttributes CANSettings::ReadSettings(CanDeviceSettingsAttributes settings) {
    lastError.clear();
    try {
        pugi::xml_document doc;
        loadXmlFile(doc, settings.XML_PROJECT_FILE_PATH);
        const pugi::xml_node root = doc.document_element();

        if (const pugi::xml_node comm = root.child("Communication")) {
            std::string* fields[] = {&settings.BaudRate, &settings.PhysicalCANID, &settings.FunctionalCANID,
                                     &settings.ResponseCANID};
            for (int i = 0; i < 4; ++i) {
                // A missing child reads as empty, so the Flash checks name it instead of
                // the reading silently stopping before the datablocks.
                *fields[i] = textOf(comm.child(kCommunicationFields[i]));
            }
        }

        if (const pugi::xml_node files = root.child("ProgrammingFiles")) {
            // With a fresh record, the map exists only if the project has this section, so an
            // absent section stays distinct from an empty one.
            settings.Datablocksettings.emplace();
            int counter = 0;
            for (pugi::xml_node n = files.first_child(); n; n = n.next_sibling()) {
                // Counted before the filter, so a skipped node still uses up a number: one other
                // node followed by two FileInfo elements gives the keys File2 and File3.
                ++counter;
                if (n.type() != pugi::node_element || std::string_view(n.name()) != "FileInfo") continue;
                DataBlockAttributes block;
                // The comparison is exact and case-sensitive: "true" or "1" reads as not selected.
                block.Select = std::string_view(n.attribute("Select").value()) == "True";
                block.Type = textOf(n.child("Type"));
                block.Datablock = textOf(n.child("Datablock"));
                block.Checksum = textOf(n.child("Checksum"));
                block.Signature = textOf(n.child("Signature"));
                block.Path = textOf(n.child("Path"));
                // One library path per project, repeated in every FileInfo: the last one decides.
                settings.sec_dll_path = textOf(n.child("Security_Dll_Path"));
                settings.Datablocksettings->insert_or_assign("File" + std::to_string(counter), std::move(block));
            }
        }
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown failure while reading the project");
    }
    // The record is declared outside the try block, so fields filled before an exception are still
    // returned.
    return settings;
}

bool CANSettings::WriteSettings(const CanDeviceSettingsAttributes& settings) {
    lastError.clear();
    try {
        pugi::xml_document doc;
        // The encoding found on loading is kept and handed to saveXmlFile below.
        const pugi::xml_encoding encoding = loadXmlFile(doc, settings.XML_PROJECT_FILE_PATH);
        pugi::xml_node root = doc.document_element();
        // pugixml ignores edits on a null node, so without this check the save could report
        // success with nothing stored.
        if (!root) throw XmlFileError("The project has no root element.");

        if (pugi::xml_node comm = root.child("Communication")) {
            const std::string* values[] = {&settings.BaudRate, &settings.PhysicalCANID, &settings.FunctionalCANID,
                                           &settings.ResponseCANID};
            for (int i = 0; i < 4; ++i) {
                pugi::xml_node child = comm.child(kCommunicationFields[i]);
                // The value the operator set is stored even where a hand edit removed its element.
                if (!child) child = comm.append_child(kCommunicationFields[i]);
                child.text().set(values[i]->c_str());
            }
        }

        // The section is rebuilt, not merged, so entries no longer in the record disappear.
        // Removing it before appending also moves it to the end of the root.
        if (pugi::xml_node old = root.child("ProgrammingFiles")) root.remove_child(old);
        pugi::xml_node files = root.append_child("ProgrammingFiles");
        if (settings.Datablocksettings) {
            for (const auto& [key, block] : *settings.Datablocksettings) {
                pugi::xml_node info = files.append_child("FileInfo");
                info.append_attribute("Select").set_value(block.Select ? "True" : "False");
                appendTextElement(info, "Type", block.Type);
                appendTextElement(info, "Datablock", block.Datablock);
                appendTextElement(info, "Checksum", block.Checksum);
                appendTextElement(info, "Signature", block.Signature);
                appendTextElement(info, "Path", block.Path);
                appendTextElement(info, "Security_Dll_Path", settings.sec_dll_path);
            }
        }

        saveXmlFile(doc, settings.XML_PROJECT_FILE_PATH, encoding);
        return true;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown failure while writing the project");
    }
    return false;
}

}  // namespace ZelvoBrisa
