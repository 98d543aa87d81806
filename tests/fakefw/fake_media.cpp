// The fake firmware's device paths, LoadFile2 provider, device-path text
// conversion, simple file systems and measurement protocols, in both
// calling forms.
#include <cstring>
#include <stdexcept>

#include "efistub/initrd.h"
#include "efistub/measure.h"
#include "fake_firmware.h"

namespace fakefw {

using namespace efi;

namespace {

// Addresses travel as 64-bit numbers in both calling forms; going through uintptr_t turns one back
// into a pointer of the host's width.
template <typename T>
T* at(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
bool same_guid(const efi_guid_t& a, const efi_guid_t& b) { return std::memcmp(&a, &b, 16) == 0; }

// Marks a slot that has no service behind it. Member lists need it because a member's position in
// the list fixes its offset in the protocol: ConvertTextToDevicePath must come second, so one
// no_member stands before it.
constexpr service no_member = service::count;
// Bounds the walk in path_nodes, so that a path lacking its end node throws instead of running on
// through memory.
constexpr uint64_t max_path = 4096;
// Bytes of EFI_FILE_INFO ahead of the file name: three 64-bit sizes (24), three times of 16 bytes
// (48) and the attributes (8).
constexpr uint64_t file_info_header = 80;

// Bytes of the nodes of a device path before its end node; throws on a
// path without one.
std::vector<uint8_t> path_nodes(uint64_t path) {
    std::vector<uint8_t> out;
    for (uint64_t at_node = path; at_node - path < max_path;) {
        efi_generic_dev_path h;
        std::memcpy(&h, at<void>(at_node), sizeof(h));
        // The mask drops the top bit of the type, so 0x7f and 0xff both count as an end. An end
        // node of another subtype, such as the one between two path instances, is copied like an
        // ordinary node.
        if ((h.type & 0x7f) == EFI_DEV_END_PATH && h.sub_type == EFI_DEV_END_ENTIRE) return out;
        // A length below the four header bytes cannot be right, and a length of 0 would keep the
        // walk on the same node.
        if (h.length < sizeof(h)) throw std::runtime_error("device path node shorter than its header");
        const auto* b = at<uint8_t>(at_node);
        out.insert(out.end(), b, b + h.length);
        at_node += h.length;
    }
    throw std::runtime_error("device path without an end node");
}

// Offsets at which nodes begin.
bool at_node_boundary(const std::vector<uint8_t>& nodes, uint64_t offset) {
    uint64_t at_node = 0;
    while (at_node < offset) {
        uint16_t length;
        std::memcpy(&length, nodes.data() + at_node + 2, 2);
        at_node += length;
    }
    return at_node == offset;
}

// Stored paths carry no end node, so that they can be compared as prefixes; it is added here when
// a path is handed out. The last two bytes are the node's own length, 4, low byte first.
std::vector<uint8_t> with_end(std::vector<uint8_t> nodes) {
    nodes.insert(nodes.end(), {EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4, 0});
    return nodes;
}

// Copies up to the terminator, or 4096 units at most, into an owned string that can serve as a map
// key.
std::u16string wide(const char16* s) {
    std::u16string out;
    for (size_t i = 0; s[i] != 0 && i < 4096; ++i) out += static_cast<char16_t>(s[i]);
    return out;
}

// Native entries.
#define MEDIA_FAULT(svc)                                    \
    efi_status fault_status;                                \
    if (active().faulted(service::svc, &fault_status)) return fault_status

// The native entries widen their arguments to 64 bits and pass pointers as addresses, in the order
// of the protocol's own parameters. media_service relies on that order, and media_call32 builds
// the same list from 32-bit words.
efi_status EFIAPI n_load_file(uint64_t self, uint64_t path, uint8_t policy, uint64_t* size, uint64_t buffer) {
    // The fault check comes before media_service, so a faulted call leaves no trace in the
    // recorded calls. The macro declares a local variable, so it can stand once per function body.
    MEDIA_FAULT(LoadFile);
    return active().media_service(service::LoadFile, {self, path, policy, addr(size), buffer});
}
uint64_t EFIAPI n_convert_text_to_device_path(const char16* text) {
    // A fault's status is the pointer returned, as in the 32-bit form.
    efi_status fault_status;
    if (active().faulted(service::ConvertTextToDevicePath, &fault_status)) return fault_status;
    // The result is the address of the converted path, although media_service declares its return
    // type as a status.
    return active().media_service(service::ConvertTextToDevicePath, {addr(text)});
}
efi_status EFIAPI n_open_volume(uint64_t self, uint64_t* root) {
    MEDIA_FAULT(OpenVolume);
    return active().media_service(service::OpenVolume, {self, addr(root)});
}
efi_status EFIAPI n_file_open(uint64_t self, uint64_t* file, const char16* name, uint64_t mode, uint64_t attributes) {
    MEDIA_FAULT(FileOpen);
    return active().media_service(service::FileOpen, {self, addr(file), addr(name), mode, attributes});
}
efi_status EFIAPI n_file_close(uint64_t self) {
    MEDIA_FAULT(FileClose);
    return active().media_service(service::FileClose, {self});
}
efi_status EFIAPI n_file_read(uint64_t self, uint64_t* size, uint64_t buffer) {
    MEDIA_FAULT(FileRead);
    return active().media_service(service::FileRead, {self, addr(size), buffer});
}
efi_status EFIAPI n_file_get_info(uint64_t self, const efi_guid_t* type, uint64_t* size, uint64_t buffer) {
    MEDIA_FAULT(FileGetInfo);
    return active().media_service(service::FileGetInfo, {self, addr(type), addr(size), buffer});
}
efi_status EFIAPI n_get_event_log(uint64_t self, uint32_t format, uint64_t* location, uint64_t* last,
                                  uint8_t* truncated) {
    MEDIA_FAULT(GetEventLog);
    return active().media_service(service::GetEventLog, {self, format, addr(location), addr(last), addr(truncated)});
}
efi_status EFIAPI n_hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t data, uint64_t size,
                                          uint64_t event) {
    MEDIA_FAULT(HashLogExtendEvent);
    return active().media_service(service::HashLogExtendEvent, {self, flags, data, size, event});
}
efi_status EFIAPI n_map_pcr_to_mr_index(uint64_t self, uint32_t pcr, uint32_t* mr) {
    MEDIA_FAULT(MapPcrToMrIndex);
    return active().media_service(service::MapPcrToMrIndex, {self, pcr, addr(mr)});
}

// The argument is an address held in a 32-bit word, not the value itself. memcpy lets that address
// have any alignment.
uint32_t load32(uint32_t w) {
    uint32_t v;
    std::memcpy(&v, at<void>(w), 4);
    return v;
}
// Keeps the low 32 bits of the value, which is what a UINTN or pointer holds in the 32-bit form.
void store32(uint32_t w, uint64_t v) {
    const uint32_t x = static_cast<uint32_t>(v);
    std::memcpy(at<void>(w), &x, 4);
}
// A 64-bit argument takes two words in the 32-bit form, low word first: pair(1, 2) gives
// 0x200000001. The cast must come before the shift, because shifting a 32-bit value by 32 is
// undefined.
uint64_t pair(uint32_t low, uint32_t high) { return low | (static_cast<uint64_t>(high) << 32); }

}  // namespace

// Builds a media file path node: four header bytes, then the name in UTF-16, low byte first, with
// its terminator. For u"a.img" the length is 4 + 2 * 6 = 16, stored as the bytes 16, 0.
std::vector<uint8_t> file_path_node(const std::u16string& path) {
    const uint16_t length = static_cast<uint16_t>(4 + 2 * (path.size() + 1));
    std::vector<uint8_t> node = {EFI_DEV_MEDIA, EFI_DEV_MEDIA_FILE, static_cast<uint8_t>(length),
                                 static_cast<uint8_t>(length >> 8)};
    // Appending the terminator to the string puts it through the same loop; the length above
    // already counts it.
    for (char16_t u : path + u'\0') {
        node.push_back(static_cast<uint8_t>(u));
        node.push_back(static_cast<uint8_t>(u >> 8));
    }
    return node;
}

// A 20-byte node: four header bytes and a 16-byte GUID that counts up from the tag, so different
// tags give different devices. Tag 0x10 yields the bytes 0x10 to 0x1f.
std::vector<uint8_t> vendor_hardware_node(uint8_t tag) {
    std::vector<uint8_t> node = {1, 4, 20, 0};  // hardware, vendor
    for (int i = 0; i < 16; ++i) node.push_back(static_cast<uint8_t>(tag + i));
    return node;
}

// What the media services remember for one firmware object. Protocol instances are known by their
// addresses, so the This argument of a call is the key that finds its data. An instance address of
// 0 means that the protocol has not been added.
struct firmware::media_state {
    std::map<uint64_t, std::vector<uint8_t>> device_paths;  // by handle
    uint64_t load_file2 = 0;
    std::vector<uint8_t> initrd;
    // The answer to a LoadFile call without a buffer. The default is what a caller expects when it
    // asks for the size; another value lets the probe fail.
    efi_status probe_status = EFI_BUFFER_TOO_SMALL;
    std::vector<load_file_call> load_file_calls;
    uint64_t from_text = 0;
    std::map<std::u16string, std::vector<uint8_t>> text_paths;
    std::vector<std::u16string> converted;
    std::map<uint64_t, std::map<std::u16string, std::vector<uint8_t>>> file_systems;  // by instance
    // One entry for an opened volume or file. For a volume, root is true, the name is empty and
    // the position stays 0.
    struct open_file {
        uint64_t file_system;
        bool root;
        std::u16string name;
        uint64_t position;
    };
    std::map<uint64_t, open_file> open;  // by instance
    std::vector<uint64_t> read_requests;
    std::vector<std::u16string> opened_names;
    // 0 means no limit.
    uint64_t read_limit = 0;
    bool read_nothing = false;
    bool over_report = false;
    std::map<std::u16string, uint64_t> reported_sizes;
    uint64_t tcg2 = 0;
    uint64_t cc = 0;
    uint32_t mr_offset = 0;
    struct log_entry {
        uint64_t location;
        uint64_t last;
    };
    // The key is the protocol instance with the log format, so one protocol can offer several
    // formats, and the two measurement protocols keep separate logs.
    std::map<std::pair<uint64_t, uint32_t>, log_entry> logs;
    std::vector<measurement> measurements;
    std::vector<uint32_t> mapped_pcrs;
};

// Creates the state on first use. The const accessors below do not call this; without state they
// return a static empty list, so their references stay valid either way.
firmware::media_state& firmware::media() {
    if (!media_) media_ = std::make_shared<media_state>();
    return *media_;
}

// The nodes are given without an end node, as path_nodes also returns them; with one, a stored
// path could not be a prefix of a longer path.
void firmware::set_device_path(uint64_t handle, std::vector<uint8_t> nodes) {
    if (nodes.empty()) throw std::logic_error("an empty device path matches everything");
    media().device_paths[handle] = std::move(nodes);
}

// Finds the handle whose device path is the longest prefix of *path and which carries the
// protocol. On success *path moves past the matched nodes: if a 20-byte device node is followed by
// a 16-byte file node, it advances by 20 and points at the file node. After a full match it points
// at the end node. On failure *path and *device are left as they were.
efi_status firmware::locate_device_path(const efi_guid_t* guid, uint64_t* path, uint64_t* device) {
    if (guid == nullptr || path == nullptr || *path == 0 || device == nullptr) return EFI_INVALID_PARAMETER;
    const std::vector<uint8_t> nodes = path_nodes(*path);
    uint64_t best = 0;
    uint64_t best_length = 0;
    for (const auto& [handle, own] : media().device_paths) {
        // The strict comparison keeps the first of two equally long matches, which is the lower
        // handle, as the map is ordered by handle.
        if (own.size() > nodes.size() || own.size() <= best_length) continue;
        // Equal bytes are not enough: the match must also end where a node ends, or *path would be
        // left pointing into the middle of one.
        if (std::memcmp(own.data(), nodes.data(), own.size()) != 0 || !at_node_boundary(nodes, own.size()))
            continue;
        uint64_t ignored;
        // Checked before the candidate becomes the best, so a longer path whose handle lacks the
        // protocol does not hide a shorter one that has it.
        if (handle_protocol(handle, guid, &ignored) != EFI_SUCCESS) continue;
        best = handle;
        best_length = own.size();
    }
    if (best == 0) return EFI_NOT_FOUND;
    *device = best;
    *path += best_length;
    return EFI_SUCCESS;
}

// Puts LoadFile2 on a new handle under the initrd vendor media path, so that locate_device_path
// can lead a loader to it. One provider is remembered: a second call replaces the data, the probe
// status and the instance that LoadFile accepts as This.
uint64_t firmware::add_initrd_provider(std::vector<uint8_t> data, efi_status probe_status) {
    media_state& m = media();
    m.initrd = std::move(data);
    m.probe_status = probe_status;
    m.load_file2 = protocol_instance({service::LoadFile}, 1);
    const uint64_t handle = new_handle();
    add_protocol(handle, LOAD_FILE2_PROTOCOL_GUID, m.load_file2);
    // Sized for the vendor node alone, so the end node that follows it in the full path is not
    // copied.
    std::vector<uint8_t> nodes(sizeof(efi_vendor_dev_path));
    std::memcpy(nodes.data(), &initrd_media_device_path.vendor, nodes.size());
    set_device_path(handle, nodes);
    return handle;
}

const std::vector<firmware::load_file_call>& firmware::load_file_calls() const {
    static const std::vector<load_file_call> none;
    return media_ ? media_->load_file_calls : none;
}

void firmware::set_device_handle(uint64_t loaded_image, uint64_t device) {
    // The two forms lay out the loaded image structure differently, so DeviceHandle has another
    // offset and width in each.
    if (form_ == form::native)
        at<efi_loaded_image_64_t>(loaded_image)->DeviceHandle = device;
    else
        at<efi_loaded_image_32_t>(loaded_image)->DeviceHandle = static_cast<uint32_t>(device);
}

uint64_t firmware::add_device_path_from_text() {
    // The protocol's first member converts a single node and has no service here; the path
    // conversion is the second of two.
    media().from_text = protocol_instance({no_member, service::ConvertTextToDevicePath}, 2);
    add_protocol(new_handle(), DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, media().from_text);
    return media().from_text;
}

// Overrides the default conversion for this exact text. The nodes come without an end node, since
// the conversion adds it.
void firmware::map_text_to_path(const std::u16string& text, std::vector<uint8_t> nodes) {
    media().text_paths[text] = std::move(nodes);
}

const std::vector<std::u16string>& firmware::converted_texts() const {
    static const std::vector<std::u16string> none;
    return media_ ? media_->converted : none;
}

uint64_t firmware::add_file_system(uint64_t handle, std::map<std::u16string, std::vector<uint8_t>> files) {
    // The last argument makes room for the 64-bit Revision in front of the first member, which the
    // next statement fills in.
    const uint64_t instance = protocol_instance({service::OpenVolume}, 1, 8);
    *at<uint64_t>(instance) = 0x00010000;  // Revision
    // The instance is the key by which OpenVolume later finds these files.
    media().file_systems[instance] = std::move(files);
    add_protocol(handle, SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, instance);
    return instance;
}

const std::vector<uint64_t>& firmware::read_requests() const {
    static const std::vector<uint64_t> none;
    return media_ ? media_->read_requests : none;
}
const std::vector<std::u16string>& firmware::opened_names() const {
    static const std::vector<std::u16string> none;
    return media_ ? media_->opened_names : none;
}
// Opened volumes count as well: one OpenVolume and one successful Open give 2 until both are
// closed.
unsigned firmware::open_file_count() const { return media_ ? static_cast<unsigned>(media_->open.size()) : 0; }
void firmware::limit_reads(uint64_t bytes) { media().read_limit = bytes; }
void firmware::read_nothing() { media().read_nothing = true; }
void firmware::over_report_reads() { media().over_report = true; }
void firmware::report_file_size(const std::u16string& name, uint64_t size) { media().reported_sizes[name] = size; }

uint64_t firmware::add_tcg2_protocol() {
    // Seven members, of which the second and third are served. GetEventLog and HashLogExtendEvent
    // are shared with the CC protocol, and This tells the two apart.
    media().tcg2 = protocol_instance({no_member, service::GetEventLog, service::HashLogExtendEvent}, 7);
    add_protocol(new_handle(), TCG2_PROTOCOL_GUID, media().tcg2);
    return media().tcg2;
}

uint64_t firmware::add_cc_protocol(uint32_t mr_offset) {
    media().cc = protocol_instance(
        {no_member, service::GetEventLog, service::HashLogExtendEvent, service::MapPcrToMrIndex}, 4);
    // Added to a PCR number by MapPcrToMrIndex: with an offset of 1, PCR 9 maps to register 10.
    media().mr_offset = mr_offset;
    add_protocol(new_handle(), CC_MEASUREMENT_PROTOCOL_GUID, media().cc);
    return media().cc;
}

uint64_t firmware::set_event_log(uint64_t instance, uint32_t format, const std::vector<uint8_t>& log,
                                 std::optional<uint64_t> last_entry) {
    // The extra byte gives even an empty log a nonzero allocation and so an address of its own.
    const uint64_t location = alloc_internal(log.size() + 1);
    std::memcpy(at<void>(location), log.data(), log.size());
    // last_entry is an offset into the log and is stored as an address; without one, 0 is stored.
    // With the log at 0x5000 and an offset of 0x40, the last entry is reported at 0x5040. A second
    // call for the same instance and format replaces the first.
    media().logs[{instance, format}] = {location, last_entry ? location + *last_entry : 0};
    return location;
}

const std::vector<firmware::measurement>& firmware::measurements() const {
    static const std::vector<measurement> none;
    return media_ ? media_->measurements : none;
}
const std::vector<uint32_t>& firmware::mapped_pcrs() const {
    static const std::vector<uint32_t> none;
    return media_ ? media_->mapped_pcrs : none;
}

// The services in 64-bit terms: out-values through 64-bit variables.
efi_status firmware::media_service(service s, const std::vector<uint64_t>& a) {
    media_state& m = media();
    switch (s) {
        case service::LoadFile: {
            if (a[0] != m.load_file2) misused("LoadFile with another This");
            auto* size = at<uint64_t>(a[3]);
            // Recorded before *size is overwritten, so the log shows the size the caller passed
            // in.
            m.load_file_calls.push_back({a[1], a[2] != 0, *size, a[4]});
            // A null buffer is the size probe. For a 5000-byte initrd it sets *size to 5000 and
            // returns probe_status, which by default is EFI_BUFFER_TOO_SMALL.
            if (a[4] == 0) {
                *size = m.initrd.size();
                return m.probe_status;
            }
            // A short buffer receives no partial data, just the size needed, so the caller can
            // allocate and repeat the call.
            if (*size < m.initrd.size()) {
                *size = m.initrd.size();
                return EFI_BUFFER_TOO_SMALL;
            }
            std::memcpy(at<void>(a[4]), m.initrd.data(), m.initrd.size());
            *size = m.initrd.size();
            return EFI_SUCCESS;
        }
        case service::ConvertTextToDevicePath: {
            const std::u16string text = wide(at<const char16>(a[0]));
            m.converted.push_back(text);
            auto it = m.text_paths.find(text);
            // Text without a mapping becomes a single file path node holding the whole text.
            const std::vector<uint8_t> path = with_end(it != m.text_paths.end() ? it->second : file_path_node(text));
            const uint64_t out = alloc_internal(path.size());
            std::memcpy(at<void>(out), path.data(), path.size());
            return out;
        }
        case service::OpenVolume: {
            if (!m.file_systems.count(a[0])) {
                misused("OpenVolume with an unknown This");
                return EFI_INVALID_PARAMETER;
            }
            // A fresh instance per call, so two opens of one volume are tracked and closed
            // separately. The slots follow EFI_FILE_PROTOCOL: Delete, Write, GetPosition and
            // SetPosition are no_member, and the last two of the ten are not listed.
            const uint64_t root = protocol_instance(
                {service::FileOpen, service::FileClose, no_member, service::FileRead, no_member, no_member, no_member,
                 service::FileGetInfo},
                10, 8);
            *at<uint64_t>(root) = 0x00010000;
            m.open[root] = {a[0], true, u"", 0};
            *at<uint64_t>(a[1]) = root;
            return EFI_SUCCESS;
        }
        case service::FileOpen: {
            auto it = m.open.find(a[0]);
            // Files open relative to a volume root; an opened file is not accepted as a starting
            // point.
            if (it == m.open.end() || !it->second.root) {
                misused("Open on something that is not an open volume");
                return EFI_INVALID_PARAMETER;
            }
            if (a[3] != EFI_FILE_MODE_READ || a[4] != 0) misused("Open for more than reading");
            const std::u16string name = wide(at<const char16>(a[2]));
            // Noted before the lookup, so names that are not found appear in opened_names too.
            m.opened_names.push_back(name);
            const auto& files = m.file_systems[it->second.file_system];
            if (!files.count(name)) return EFI_NOT_FOUND;
            const uint64_t file = protocol_instance(
                {service::FileOpen, service::FileClose, no_member, service::FileRead, no_member, no_member, no_member,
                 service::FileGetInfo},
                10, 8);
            *at<uint64_t>(file) = 0x00010000;
            m.open[file] = {it->second.file_system, false, name, 0};
            *at<uint64_t>(a[1]) = file;
            return EFI_SUCCESS;
        }
        case service::FileClose:
            // The entry goes away here, so a later call with the same instance counts as misuse.
            if (m.open.erase(a[0]) == 0) misused("Close of a file that is not open");
            return EFI_SUCCESS;
        case service::FileRead: {
            auto it = m.open.find(a[0]);
            if (it == m.open.end() || it->second.root) {
                misused("Read of something that is not an open file");
                return EFI_INVALID_PARAMETER;
            }
            auto* size = at<uint64_t>(a[1]);
            m.read_requests.push_back(*size);
            // Open has checked that the name exists, so this indexing finds the file and does not
            // create an empty one.
            const auto& data = m.file_systems[it->second.file_system][it->second.name];
            // What is asked for, cut to what is left and then to read_limit. At position 90 of a
            // 100-byte file, a request for 64 gives 10, and with a limit of 4 it gives 4. At the
            // end of the file n is 0 and the call still succeeds, which is how EFI reports the
            // end.
            uint64_t n = std::min<uint64_t>(*size, data.size() - it->second.position);
            if (m.read_limit != 0) n = std::min(n, m.read_limit);
            if (m.read_nothing) n = 0;
            std::memcpy(at<void>(a[2]), data.data() + it->second.position, n);
            // Moves by the bytes really copied. With over_report set, the caller is told one more
            // than that, and the next read still continues at the right place.
            it->second.position += n;
            *size = m.over_report ? n + 1 : n;
            return EFI_SUCCESS;
        }
        case service::FileGetInfo: {
            auto it = m.open.find(a[0]);
            if (it == m.open.end()) {
                misused("GetInfo of something that is not open");
                return EFI_INVALID_PARAMETER;
            }
            if (!same_guid(*at<const efi_guid_t>(a[1]), FILE_INFO_ID)) return EFI_UNSUPPORTED;
            auto* size = at<uint64_t>(a[2]);
            const std::u16string& name = it->second.name;
            // The name's terminator is counted: u"a.img" needs 80 + 2 * 6 = 92 bytes.
            const uint64_t needed = file_info_header + 2 * (name.size() + 1);
            if (*size < needed) {
                *size = needed;
                return EFI_BUFFER_TOO_SMALL;
            }
            // A root is handled apart, because indexing with its empty name would add a file of
            // that name to the volume.
            uint64_t file_size = it->second.root ? 0 : m.file_systems[it->second.file_system][name].size();
            // Replaces the size in the answer alone; reads still follow the real data, so the two
            // can be made to disagree.
            if (m.reported_sizes.count(name)) file_size = m.reported_sizes[name];
            auto* out = at<uint8_t>(a[3]);
            // Clears the times, the attributes and the name's terminator, none of which is written
            // below.
            std::memset(out, 0, needed);
            std::memcpy(out, &needed, 8);
            // FileSize and then PhysicalSize, which get the same value.
            std::memcpy(out + 8, &file_size, 8);
            std::memcpy(out + 16, &file_size, 8);
            std::memcpy(out + file_info_header, name.data(), 2 * name.size());
            *size = needed;
            return EFI_SUCCESS;
        }
        case service::GetEventLog: {
            if (a[0] != m.tcg2 && a[0] != m.cc) misused("GetEventLog with another This");
            auto it = m.logs.find({a[0], static_cast<uint32_t>(a[1])});
            // A format for which no log was set is refused, and the out-values stay untouched.
            if (it == m.logs.end()) return EFI_INVALID_PARAMETER;
            *at<uint64_t>(a[2]) = it->second.location;
            *at<uint64_t>(a[3]) = it->second.last;
            // The truncated flag is optional; when asked for, it is false.
            if (a[4] != 0) *at<uint8_t>(a[4]) = 0;
            return EFI_SUCCESS;
        }
        case service::HashLogExtendEvent: {
            if (a[0] != m.tcg2 && a[0] != m.cc) misused("HashLogExtendEvent with another This");
            uint32_t size;
            // The event starts with its own total size. It is checked before the copy below, so
            // that neither a too small nor a huge value decides how much is read.
            std::memcpy(&size, at<void>(a[4]), 4);
            if (size < sizeof(measured_event) || size > 4096) return EFI_INVALID_PARAMETER;
            const auto* e = at<uint8_t>(a[4]);
            // The event's bytes are copied, so the caller may free or reuse it. Of the measured
            // data, just the address and the length are kept.
            m.measurements.push_back({a[0], a[1], a[2], a[3], std::vector<uint8_t>(e, e + size)});
            return EFI_SUCCESS;
        }
        case service::MapPcrToMrIndex:
            if (a[0] != m.cc) misused("MapPcrToMrIndex with another This");
            m.mapped_pcrs.push_back(static_cast<uint32_t>(a[1]));
            *at<uint32_t>(a[2]) = static_cast<uint32_t>(a[1]) + m.mr_offset;
            return EFI_SUCCESS;
        default:
            throw std::logic_error("not a media service");
    }
}

// Turns the argument words of a 32-bit call into the list media_service expects. Returns false,
// with *status untouched, for a service that is not handled here.
bool media_call32(firmware& fw, service s, const uint32_t* w, efi_status* status) {
    // UINTN and pointer out-values: loaded from and stored to 32-bit words.
    uint64_t value = 0;
    switch (s) {
        case service::LoadFile:
            value = load32(w[3]);
            *status = fw.media_service(s, {w[0], w[1], w[2], addr(&value), w[4]});
            // Stored whatever the status is, because EFI_BUFFER_TOO_SMALL reports the needed size
            // through this word.
            store32(w[3], value);
            return true;
        case service::ConvertTextToDevicePath:
            *status = fw.media_service(s, {w[0]});
            return true;
        case service::OpenVolume:
        case service::FileOpen:
            *status = s == service::OpenVolume
                          ? fw.media_service(s, {w[0], addr(&value)})
                          : fw.media_service(s, {w[0], addr(&value), w[2], pair(w[3], w[4]), pair(w[5], w[6])});
            // On failure there is no new instance, so the caller's word keeps its old value.
            if (*status == EFI_SUCCESS) store32(w[1], value);
            return true;
        case service::FileClose:
            *status = fw.media_service(s, {w[0]});
            return true;
        case service::FileRead:
            value = load32(w[1]);
            *status = fw.media_service(s, {w[0], addr(&value), w[2]});
            store32(w[1], value);
            return true;
        case service::FileGetInfo:
            value = load32(w[2]);
            *status = fw.media_service(s, {w[0], w[1], addr(&value), w[3]});
            store32(w[2], value);
            return true;
        // The caller's variables are already 64 bits wide, so their addresses go through without a
        // temporary.
        case service::GetEventLog:  // EFI_PHYSICAL_ADDRESS out-values: 64-bit
            *status = fw.media_service(s, {w[0], w[1], w[2], w[3], w[4]});
            return true;
        // Flags, data address and data size are 64-bit even in this form and take two words each;
        // the event pointer takes one. That makes eight words for five arguments.
        case service::HashLogExtendEvent:
            *status = fw.media_service(s, {w[0], pair(w[1], w[2]), pair(w[3], w[4]), pair(w[5], w[6]), w[7]});
            return true;
        case service::MapPcrToMrIndex:
            *status = fw.media_service(s, {w[0], w[1], w[2]});
            return true;
        default:
            return false;
    }
}

// Gives the function address to place in a native protocol table, or null for a service that is
// not one of these.
void* media_native_entry(service s) {
    switch (s) {
        case service::LoadFile: return reinterpret_cast<void*>(n_load_file);
        case service::ConvertTextToDevicePath: return reinterpret_cast<void*>(n_convert_text_to_device_path);
        case service::OpenVolume: return reinterpret_cast<void*>(n_open_volume);
        case service::FileOpen: return reinterpret_cast<void*>(n_file_open);
        case service::FileClose: return reinterpret_cast<void*>(n_file_close);
        case service::FileRead: return reinterpret_cast<void*>(n_file_read);
        case service::FileGetInfo: return reinterpret_cast<void*>(n_file_get_info);
        case service::GetEventLog: return reinterpret_cast<void*>(n_get_event_log);
        case service::HashLogExtendEvent: return reinterpret_cast<void*>(n_hash_log_extend_event);
        case service::MapPcrToMrIndex: return reinterpret_cast<void*>(n_map_pcr_to_mr_index);
        default: return nullptr;
    }
}

}  // namespace fakefw
