/*
 * Answers the TCG2 and CC measurement protocols and records what the code under test measures.
 * Native and 32-bit entries reduce their arguments to plain 64-bit values and meet in the same
 * tcg2_unit methods, where `self` tells the two protocols apart. A test adds an instance first,
 * since set_event_log() files each log under the instance address, and reads the calls back from
 * `state`.
 */
#include "tcg2_unit.h"

#include "efi/guids.h"
#include "efistub/measure.h"
#include "unit_support.h"

namespace fakefw {

using namespace efi;

namespace {

tcg2_unit& unit_of(firmware& fw) { return fw.tcg2(); }

efi_status EFIAPI n_get_event_log(uint64_t self, uint32_t format, uint64_t* location, uint64_t* last,
                                  uint8_t* truncated) {
    FAULT_POINT(GetEventLog);
    // Pointers become addresses here so that one method can serve both forms; a null `truncated`
    // arrives there as 0.
    return unit_of(active()).get_event_log(self, format, addr(location), addr(last), addr(truncated));
}
efi_status EFIAPI n_hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t data, uint64_t size, uint64_t event) {
    FAULT_POINT(HashLogExtendEvent);
    return unit_of(active()).hash_log_extend_event(self, flags, data, size, event);
}
efi_status EFIAPI n_map_pcr_to_mr_index(uint64_t self, uint32_t pcr, uint32_t* mr) {
    FAULT_POINT(MapPcrToMrIndex);
    return unit_of(active()).map_pcr_to_mr_index(self, pcr, mr);
}

efi_status c32_get_event_log(firmware& fw, const uint32_t* w) {
    return unit_of(fw).get_event_log(w[0], w[1], w[2], w[3], w[4]);
}
efi_status c32_hash_log_extend_event(firmware& fw, const uint32_t* w) {
    // Each 64-bit argument takes two words, low half first, which puts the event pointer in word
    // 7. Words 0x10 and 0x1 for the flags give 0x100000010.
    return unit_of(fw).hash_log_extend_event(w[0], pair(w[1], w[2]), pair(w[3], w[4]), pair(w[5], w[6]), w[7]);
}
efi_status c32_map_pcr_to_mr_index(firmware& fw, const uint32_t* w) {
    return unit_of(fw).map_pcr_to_mr_index(w[0], w[1], static_cast<uint32_t*>(p32(w[2])));
}

}  // namespace

FAKEFW_ENTRY(GetEventLog, n_get_event_log, c32_get_event_log);
FAKEFW_ENTRY(HashLogExtendEvent, n_hash_log_extend_event, c32_hash_log_extend_event);
FAKEFW_ENTRY(MapPcrToMrIndex, n_map_pcr_to_mr_index, c32_map_pcr_to_mr_index);

uint64_t tcg2_unit::add_tcg2() {
    state.tcg2 = fw_.protocol_instance({no_member, service::GetEventLog, service::HashLogExtendEvent}, 7);
    fw_.add_protocol(fw_.new_handle(), TCG2_PROTOCOL_GUID, state.tcg2);
    return state.tcg2;
}

uint64_t tcg2_unit::add_cc(uint32_t mr_offset) {
    // The first three slots match those of the TCG2 instance, so both protocols share the same two
    // entries.
    state.cc = fw_.protocol_instance(
        {no_member, service::GetEventLog, service::HashLogExtendEvent, service::MapPcrToMrIndex}, 4);
    state.mr_offset = mr_offset;
    fw_.add_protocol(fw_.new_handle(), CC_MEASUREMENT_PROTOCOL_GUID, state.cc);
    return state.cc;
}

uint64_t tcg2_unit::set_event_log(uint64_t instance, uint32_t format, const std::vector<uint8_t>& log,
                                  std::optional<uint64_t> last_entry) {
    // The extra byte keeps the request above zero when the log is empty.
    const uint64_t location = fw_.alloc_internal(log.size() + 1);
    std::memcpy(at<void>(location), log.data(), log.size());
    // An offset of 0 differs from no offset: with the log at 0x5000, offset 0 reports 0x5000,
    // offset 0x20 reports 0x5020 and none reports 0. A second call for the same instance and
    // format replaces the entry.
    state.logs[{instance, format}] = {location, last_entry ? location + *last_entry : 0};
    return location;
}

efi_status tcg2_unit::get_event_log(uint64_t self, uint32_t format, uint64_t location, uint64_t last,
                                    uint64_t truncated) {
    if (self != state.tcg2 && self != state.cc) fw_.misused("GetEventLog with another This");
    auto it = state.logs.find({self, format});
    // Returns before the out-values are touched, so the caller's variables keep what they held.
    if (it == state.logs.end()) return EFI_INVALID_PARAMETER;
    *at<uint64_t>(location) = it->second.location;
    *at<uint64_t>(last) = it->second.last;
    if (truncated != 0) *at<uint8_t>(truncated) = 0;
    return EFI_SUCCESS;
}

efi_status tcg2_unit::hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t data, uint64_t size,
                                            uint64_t event) {
    if (self != state.tcg2 && self != state.cc) fw_.misused("HashLogExtendEvent with another This");
    uint32_t event_size;
    std::memcpy(&event_size, at<void>(event), 4);
    // The size comes from the event itself and decides how many bytes are copied below, so it is
    // bounded first. A size of 4096 passes, 4097 does not, and a rejected event leaves no
    // measurement.
    if (event_size < sizeof(measured_event) || event_size > 4096) return EFI_INVALID_PARAMETER;
    const auto* e = at<uint8_t>(event);
    // The event is copied and outlives the caller's buffer, but for the measured data only the
    // address and size are kept.
    state.measurements.push_back({self, flags, data, size, std::vector<uint8_t>(e, e + event_size)});
    return EFI_SUCCESS;
}

efi_status tcg2_unit::map_pcr_to_mr_index(uint64_t self, uint32_t pcr, uint32_t* mr) {
    if (self != state.cc) fw_.misused("MapPcrToMrIndex with another This");
    // PCRs are logged in call order, repeats included. With mr_offset 1, PCR 8 is answered with
    // index 9.
    state.mapped_pcrs.push_back(pcr);
    *mr = pcr + state.mr_offset;
    return EFI_SUCCESS;
}

}  // namespace fakefw
