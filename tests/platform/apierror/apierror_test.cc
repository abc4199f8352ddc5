/*
 * Checks how a problem record becomes an HTTP answer. New fills the record, each test alters some
 * fields, and Write sends it to a recorder whose status, headers and parsed body are compared.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "platform/apierror/apierror.h"

namespace quillmere::apierror {
namespace {

TEST(ProblemTest, WriteSendsExactlyTheRecord) {
  http::ResponseRecorder w;
  // Both headers are set beforehand, as a handler that fails midway would leave them, so Write has
  // to replace them.
  w.Headers().Set("Content-Type", "video/mp4");
  w.Headers().Set("Cache-Control", "max-age=3600");
  Problem p = New(404, "not_found", "Introuvable");
  // Write takes the id from its own argument; with that empty, the record's value must not reach
  // the body.
  p.correlation_id = "from-the-record";
  Write(w, "", p);

  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
  auto body = nlohmann::json::parse(w.body());
  EXPECT_EQ(body.size(), 4u) << body.dump();
  EXPECT_EQ(body["type"], std::string(kTypeBase) + "not_found");
  EXPECT_EQ(body["title"], "Introuvable");
  EXPECT_EQ(body["status"], 404);
  EXPECT_EQ(body["code"], "not_found");
  EXPECT_FALSE(body.contains("correlation_id"));
}

TEST(ProblemTest, CorrelationAndFieldErrors) {
  http::ResponseRecorder w;
  Problem p = New(422, "validation_failed", "Données invalides");
  p.status = 400;  // the record's status is sent, whatever the code
  p.errors = {{"name", "requis"}, {"age", "trop petit"}};
  Write(w, "corr-1", p);
  EXPECT_EQ(w.status(), 400);
  // The ordered type keeps the order as sent; plain json would sort the keys itself and prove
  // nothing.
  auto body = nlohmann::ordered_json::parse(w.body());
  EXPECT_EQ(body["correlation_id"], "corr-1");
  ASSERT_TRUE(body["errors"].is_object());
  EXPECT_EQ(body["errors"].begin().key(), "age") << "fields are sorted";
  EXPECT_EQ(body["errors"]["name"], "requis");
}

}  // namespace
}  // namespace quillmere::apierror
