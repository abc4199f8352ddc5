/*
 * Turns download rows into the view that clients receive and sends changes on the event bus.
 * ToView works from the row alone, and Views adds the linked work and, for administrators, the
 * work to identify, both through optional hooks. Publish sends the plain ToView result, so its
 * events carry neither of these. AudienceOf limits both kinds of event according to whether the
 * library is private.
 */
#include "downloads/downloads.h"
#include "downloads/ytmusicwire/ytmusicwire.h"
#include "events/bus.h"
#include "library/library.h"

namespace quillmere::downloads {

View ToView(const Download& d) {
  View v{.id = id::Encode(kDownloadPrefix, d.id),
         .name = d.name.empty() ? "Téléchargement" : d.name,
         .source_kind = d.source_kind,
         .route = d.route,
         .state = d.state,
         .cached_ratio = d.cached_ratio,
         .bytes_total = d.bytes_total,
         .bytes_done = d.bytes_done,
         .rate_bps = d.rate_bps,
         .library = id::Encode(library::kLibraryPrefix, d.library),
         .destination_auto = d.destination_auto,
         .owner = id::Encode(kAccountPrefix, d.owner),
         .imported_as = d.imported_as,
         .created_at = d.created_at,
         .finished_at = d.finished_at};
  // An unknown or zero total leaves the progress at its default and gives no remaining time, which
  // also avoids a division by zero.
  bool sized = d.bytes_total && *d.bytes_total > 0;
  if (sized) v.progress = std::min(1.0, static_cast<double>(d.bytes_done) / static_cast<double>(*d.bytes_total));
  if (sized && d.rate_bps > 0 && d.state == kDownloading) {
    // A row that already holds more than announced has nothing left to wait for.
    int64_t left = std::max<int64_t>(0, *d.bytes_total - d.bytes_done);
    // With 1000 bytes announced, 400 received and 200 per second, 600 are left and the result is
    // 3000 ms.
    v.eta_ms = left * 1000 / d.rate_bps;
  }
  // Bytes no longer matter once the import has begun, so the ratio is forced to 1 even without a
  // known total.
  if (d.state == kCompleted || d.state == kImporting) v.progress = 1;
  if (!d.err_code.empty()) v.error = std::make_pair(d.err_code, d.err_msg);
  if (FromYTMusic(d)) v.origin = "youtube";
  return v;
}

// A row read from the store has no source: a remote reference on a direct link then tells a
// YouTube Music module transfer.
bool FromYTMusic(const Download& d) {
  return d.route == "direct" && d.source_kind == "url" &&
         (d.source.empty() ? !d.remote_ref.empty() : ytmusicwire::IsLink(d.source));
}

// Keys keep the order written here. Unknown numbers and dates are sent as null, whereas
// imported_as, identify, work and origin are left out when there is nothing to say.
nlohmann::ordered_json View::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["source_kind"] = source_kind;
  j["route"] = route;
  j["state"] = state;
  j["cached_ratio"] = cached_ratio ? nlohmann::ordered_json(*cached_ratio) : nullptr;
  j["progress"] = progress;
  j["bytes_total"] = bytes_total ? nlohmann::ordered_json(*bytes_total) : nullptr;
  j["bytes_done"] = bytes_done;
  j["rate_bps"] = rate_bps;
  j["peers"] = nullptr;
  j["eta_ms"] = eta_ms ? nlohmann::ordered_json(*eta_ms) : nullptr;
  j["destination_library_id"] = library;
  j["destination_auto"] = destination_auto;
  j["owner_id"] = owner;
  if (!imported_as.empty()) j["imported_as"] = imported_as;
  if (error) {
    j["error"] = {{"code", error->first}, {"message", error->second}};
  } else {
    j["error"] = nullptr;
  }
  j["created_at"] = FormatRFC3339(created_at);
  j["finished_at"] = finished_at ? nlohmann::ordered_json(FormatRFC3339(*finished_at)) : nullptr;
  if (identify) j["identify"] = {{"item_id", identify->item_id}, {"title", identify->title}};
  if (work) {
    nlohmann::ordered_json w;
    w["item_id"] = work->item_id;
    w["kind"] = work->kind;
    w["title"] = work->title;
    if (!work->image.empty()) w["image"] = work->image;
    if (work->gone) w["gone"] = true;
    j["work"] = std::move(w);
  }
  if (!origin.empty()) j["origin"] = origin;
  return j;
}

std::vector<View> Service::Views(const Context& ctx, const std::vector<Download>& rows, const identity::Principal& p) {
  std::vector<View> out;
  out.reserve(rows.size());
  for (const Download& d : rows) {
    View v = ToView(d);
    // Rows in these three states are listed without asking either hook.
    if (d.state != kFailed && d.state != kQueued && d.state != kCaching) {
      if (o_.work_of) {
        Result<std::optional<downloads::Work>> w = o_.work_of(ctx, d);
        if (!w) {
          // A failed lookup costs only the extra field: it is logged and the row is still listed.
          log_.Warn(ctx, "download: its work", logging::Err(w.error()));
        } else if (*w) {
          v.work = std::move(**w);
        }
      }
      if (o_.to_identify && p.IsAdmin()) {
        Result<std::optional<downloads::Identify>> it = o_.to_identify(ctx, d);
        if (!it) {
          log_.Warn(ctx, "download: work to identify", logging::Err(it.error()));
        } else if (*it) {
          v.identify = std::move(**it);
        }
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// When the private test fails the event still reaches the owner and is kept from
// administrators.
events::Audience Service::AudienceOf(const Download& d) {
  Result<bool> priv = IsPrivate(Context::Background(), d.library);
  return events::Audience{.admins = priv && !*priv, .account = d.owner};
}

void Service::Publish(const Download& d) {
  if (!o_.bus) return;
  nlohmann::ordered_json view = ToView(d).ToJSON();
  // The view is written out and parsed again so that invalid UTF-8, in a name for example, becomes
  // the replacement character. The default error handler would throw on it.
  o_.bus->Publish(std::string(kTopic), "updated",
                  nlohmann::json::parse(view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                  AudienceOf(d));
}

// Sends just the id, but the row passed must still hold its library and owner, since the audience
// is worked out from them.
void Service::PublishGone(const Download& d) {
  if (!o_.bus) return;
  o_.bus->Publish(std::string(kTopic), "deleted", nlohmann::json{{"id", id::Encode(kDownloadPrefix, d.id)}},
                  AudienceOf(d));
}

}  // namespace quillmere::downloads
