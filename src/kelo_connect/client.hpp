// The connector client: the managed state through which every connector command reaches the
// Kelo Connect service. A KeloConnectClient is a cheap handle; copies share one state.
//
// It keeps two records behind two asynchronous read-write locks, never held together:
//   - the client state (the base URL text, the one pooled HTTP client, the configuration),
//     read once per call to copy a KeloConnectSnapshot and written only by an address change;
//   - the health record, replaced by the health monitor and by ping.
// No request, sleep or event happens under either lock.
//
// Every data command runs its one operation through with_retry:
//   auto attempt = [id](const KeloConnectSnapshot& s) { return KeloConnectClient::get_appointment(s, id); };
//   auto result = co_await client.with_retry(std::move(attempt));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "kelo_connect/appointments.hpp"
#include "kelo_connect/config.hpp"
#include "kelo_connect/error.hpp"
#include "kelo_connect/generated.hpp"
#include "kelo_connect/health.hpp"
#include "kelo_connect/patients.hpp"
#include "kelo_connect/treatment_notes.hpp"
#include "kelo_connect/validation.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/secrets.hpp"

namespace kelo::kelo_connect {

// What one call copies out of the client state; both attempts of a call use the same one.
struct KeloConnectSnapshot {
    KeloConnectSnapshot(std::string base_url_text, std::shared_ptr<http::Client> client)
        : base_url(std::move(base_url_text)), http(std::move(client)) {}

    std::string base_url;  // the base URL text: no trailing "/"
    std::shared_ptr<http::Client> http;
    // The longest each request on it may take, its wait for a connection included (a call that
    // must end within one bound gives each request what is left); none: the client's time-out.
    std::optional<runtime::Duration> within;
};

// One POST of a treatment note as it came back, for a caller that must tell a reply it could
// not read from one that never came, and a failure before the request went out from one after.
struct NotePostAnswer {
    // As write_appointment_treatment_note gives it.
    ConnectResult<treatment_notes::TreatmentNoteWriteResult> outcome;
    treatment_notes::NoteKeys item_keys;  // those of the 200's item
    std::uint16_t status = 0;  // the reply's status; 0 when no whole reply came
    std::string body;          // the reply's body as text
    std::optional<http::Error> transport;  // the failure, when no whole reply came
    support::SecretHold sent_credentials;  // the reply's (http::Response), kept with its body
};

// An appointment's notes as the write reads them: the page, beside each of its items its keys
// (the "chartItemId" the connector lists with it, none where it lists none, and the id and
// providerId a number gives, which the note record leaves out), and whether the page names a
// next one in any form.
struct ListedNotes {
    treatment_notes::TreatmentNotePage page;
    std::vector<treatment_notes::NoteKeys> keys;
    bool next_cursor_given = false;
};

struct KeloConnectClientState {
    std::string base_url_text;
    std::shared_ptr<http::Client> http;
    KeloConnectConfig config;
};

namespace client {

inline constexpr auto kRetryDelay = std::chrono::milliseconds(250);

// The base URL text and a new HTTP client: "x-api-key" on every request when a key is set and
// is a valid header value (otherwise silently none), every request bounded by the request
// time-out. Ends the process with "failed to build kelo-connect HTTP client" should libcurl
// itself not start.
std::pair<std::string, std::shared_ptr<http::Client>> build_http_client(const KeloConnectConfig& config);

}  // namespace client

class KeloConnectClient {
public:
    // The client of this process: configuration from the settings file and the environment,
    // a new HTTP client, health offline "Not checked yet".
    static KeloConnectClient create();
    static KeloConnectClient from_config(KeloConnectConfig config);

    // --- State ---------------------------------------------------------------------------------

    // The base URL text and a second handle on the HTTP client, copied under the read lock.
    runtime::Task<KeloConnectSnapshot> snapshot() const;

    // Runs attempt(snapshot) once, and once more 250 ms later (on the runtime clock) with the same
    // snapshot when the first failed with a Server status from 500 to 599. The second outcome is
    // final. `attempt` is kept for the whole call; it receives the snapshot by reference.
    template <class F>
    using AttemptResult = typename std::invoke_result_t<F&, const KeloConnectSnapshot&>::value_type;

    template <class F>
    runtime::Task<AttemptResult<F>> with_retry(F attempt) const {
        const KeloConnectSnapshot taken = co_await snapshot();
        co_return co_await retried(taken, std::move(attempt));
    }

    // The retry rule of with_retry on a snapshot the caller holds (for a call of several
    // requests, which all go to the address it took).
    template <class F>
    static runtime::Task<AttemptResult<F>> retried(const KeloConnectSnapshot& taken, F attempt) {
        auto outcome = co_await attempt(taken);
        if (!outcome && outcome.error().is_server_5xx()) {
            co_await runtime::clock().sleep(client::kRetryDelay);
            outcome = co_await attempt(taken);
        }
        co_return outcome;
    }

    // The configuration view, waiting on the calling thread for the read lock (the main
    // thread's command).
    KeloConnectConfigView config_view() const;

    // Validates, saves and applies a new address. Address changes run one at a time, the file
    // write and the swap in the same order, so the file ends with the address the client uses.
    // Errors are the validation or file-system texts, unchanged ("Task join error: {}" should the
    // save job throw).
    runtime::Task<support::Result<KeloConnectConfigView, std::string>> set_base_url(std::string text) const;

    runtime::Duration health_interval() const;

    // --- Health --------------------------------------------------------------------------------

    // system_metadata under with_retry.
    runtime::Task<ConnectResult<SystemMetadata>> check_health() const;
    // Probes, stores the record (without announcing it) and gives the latency when online, else
    // a Network error carrying the record's reason.
    runtime::Task<ConnectResult<std::uint64_t>> ping() const;
    runtime::Task<KeloConnectHealth> health() const;
    runtime::Task<void> store_health(const KeloConnectHealth& record) const;
    // Stores the record and tells whether it changed the health (health::is_change), in one hold
    // of the write lock.
    runtime::Task<bool> replace_health(const KeloConnectHealth& record) const;

    // --- Operations: one attempt each, on a snapshot; nothing logged ------------------------------
    // Call them from the attempt given to with_retry (a plain lambda that returns the task), so
    // the record arguments are copied outside any co_await expression.

    static runtime::Task<ConnectResult<SystemMetadata>> system_metadata(KeloConnectSnapshot snapshot);
    static runtime::Task<ConnectResult<patients::PatientDetail>> get_patient_detail(KeloConnectSnapshot snapshot,
                                                                                    std::string patient_id);
    static runtime::Task<ConnectResult<patients::PatientAppointmentPage>> get_patient_appointments(
        KeloConnectSnapshot snapshot, std::string patient_id, std::int32_t limit, std::optional<std::string> sort_by,
        std::optional<std::string> sort_direction, std::optional<bool> active_only);
    static runtime::Task<ConnectResult<appointments::AppointmentPage>> search_appointments(
        KeloConnectSnapshot snapshot, validation::AppointmentSearchQuery query);
    static runtime::Task<ConnectResult<appointments::Appointment>> get_appointment(KeloConnectSnapshot snapshot,
                                                                                   std::string appointment_id);
    static runtime::Task<ConnectResult<treatment_notes::TreatmentNotePage>> get_appointment_treatment_notes(
        KeloConnectSnapshot snapshot, std::string appointment_id, std::int32_t limit);
    static runtime::Task<ConnectResult<treatment_notes::TreatmentNoteWriteResult>> write_appointment_treatment_note(
        KeloConnectSnapshot snapshot, std::string appointment_id, treatment_notes::WritePmsTreatmentNoteRequest request);
    // The same POST, its answer as it came.
    static runtime::Task<NotePostAnswer> post_treatment_note(KeloConnectSnapshot snapshot, std::string appointment_id,
                                                             treatment_notes::WritePmsTreatmentNoteRequest request);
    // The notes read with the keys of their items.
    static runtime::Task<ConnectResult<ListedNotes>> get_listed_treatment_notes(KeloConnectSnapshot snapshot,
                                                                                std::string appointment_id,
                                                                                std::int32_t limit);

    struct Inner;

private:
    explicit KeloConnectClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace kelo::kelo_connect
