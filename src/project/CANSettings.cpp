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
using RovadavDataModels::DoipAttributes;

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

// The DoIP element's address children, in the order a new element gets them.
constexpr const char* kDoipAddressFields[] = {"TesterAddress", "EcuAddress", "FunctionalAddress", "ActivationType"};

DoipAttributes readDoip(const pugi::xml_node& e) {
    DoipAttributes d;
    d.Address = textOf(e.child("Address"));
    if (const pugi::xml_node discover = e.child("Discover")) {
        d.Discover = true;
        d.DiscoverInterface = textOf(discover);
    }
    std::string* fields[] = {&d.TesterAddress, &d.EcuAddress, &d.FunctionalAddress, &d.ActivationType};
    for (int i = 0; i < 4; ++i) *fields[i] = textOf(e.child(kDoipAddressFields[i]));
    if (const pugi::xml_node tls = e.child("Tls")) {
        d.Tls = true;
        d.CaFile = textOf(tls.child("CaFile"));
    }
    return d;
}

// Sets name's text, creating it only when there is something to say; an empty
// text where the element exists stays an empty element.
void setChildText(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node child = parent.child(name);
    if (!child && text.empty()) return;
    if (!child) child = parent.append_child(name);
    child.text().set(text.c_str());
}

// The record into the DoIP element; children Brisa does not know stay.
void writeDoip(pugi::xml_node root, const DoipAttributes& d) {
    pugi::xml_node e = root.child("DoIP");
    if (!e) {
        const pugi::xml_node comm = root.child("Communication");
        e = comm ? root.insert_child_after("DoIP", comm) : root.prepend_child("DoIP");
    }
    if (d.Address.empty()) {
        e.remove_child("Address");
    } else {
        setChildText(e, "Address", d.Address);
    }
    if (d.Discover) {
        pugi::xml_node discover = e.child("Discover");
        if (!discover) discover = e.append_child("Discover");
        discover.text().set(d.DiscoverInterface.c_str());
    } else {
        e.remove_child("Discover");
    }
    const std::string* fields[] = {&d.TesterAddress, &d.EcuAddress, &d.FunctionalAddress, &d.ActivationType};
    for (int i = 0; i < 4; ++i) setChildText(e, kDoipAddressFields[i], *fields[i]);
    if (d.Tls) {
        pugi::xml_node tls = e.child("Tls");
        if (!tls) tls = e.append_child("Tls");
        pugi::xml_node ca = tls.child("CaFile");
        if (!ca) ca = tls.append_child("CaFile");
        ca.text().set(d.CaFile.c_str());
    } else {
        e.remove_child("Tls");
    }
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

        if (const pugi::xml_node doip = root.child("DoIP")) settings.Doip = readDoip(doip);

        if (const pugi::xml_node files = root.child("ProgrammingFiles")) {
            settings.Datablocksettings.emplace();
            int counter = 0;
            for (pugi::xml_node n = files.first_child(); n; n = n.next_sibling()) {
                ++counter;
                if (n.type() != pugi::node_element || std::string_view(n.name()) != "FileInfo") continue;
                DataBlockAttributes block;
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
    return settings;
}

bool CANSettings::WriteSettings(const CanDeviceSettingsAttributes& settings) {
    lastError.clear();
    try {
        pugi::xml_document doc;
        const pugi::xml_encoding encoding = loadXmlFile(doc, settings.XML_PROJECT_FILE_PATH);
        pugi::xml_node root = doc.document_element();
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

        // Without a record the element stays as the file has it.
        if (settings.Doip) writeDoip(root, *settings.Doip);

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
