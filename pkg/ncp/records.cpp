// The decoders of the records in records.h: one reading of a body (bounded
// nesting, position-only syntax errors), one set of member readers.

#include "pkg/ncp/records.h"

#include <fmt/format.h>

#include <limits>

#include "lib/jsontext/jsontext.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::ncp {
namespace {

using json = nlohmann::json;

// Folds an absent member and a null one into a single case, which the readers below rely on. The
// reference points into `obj` or at the static null, so `obj` must outlive it. On a value that is
// not an object, find gives end() and the result is null.
const json& memberOrNull(const json& obj, std::string_view name) {
  static const json null;
  auto it = obj.find(name);
  return it == obj.end() ? null : *it;
}

// A string member: empty when absent or null, an error for another type.
Result<> readString(const json& obj, std::string_view name, std::string& out) {
  const json& v = memberOrNull(obj, name);
  // `out` is left as it was, so "empty" holds because callers pass fields of a freshly built
  // record.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(fmt::format("member \"{}\" is a {}, not a string", name, v.type_name()));
  out = v.get<std::string>();
  return {};
}

Result<> readStrings(const json& obj,
                     std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  // Stops at the first member of the wrong type. Members listed before it are already written by
  // then, so callers drop the half-filled record and return the error.
  for (auto [name, field] : members)
    if (auto r = readString(obj, name, *field); !r) return r;
  return {};
}

Result<> readBool(const json& obj, std::string_view name, bool& out) {
  const json& v = memberOrNull(obj, name);
  // An absent flag keeps the record's default. Nothing is converted: 1 or "true" is an error.
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(fmt::format("member \"{}\" is a {}, not a boolean", name, v.type_name()));
  out = v.get<bool>();
  return {};
}

// A body that must be an object (or null, which reads as an empty one).
Result<json> decodeObject(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  // With null turned into {}, callers can look up members without a null check. The body `null`
  // therefore decodes to a record of defaults and is no error.
  if (j->is_null()) return json::object();
  if (!j->is_object()) return Fail(fmt::format("expected a JSON object, got {}", j->type_name()));
  return j;
}

// A body that must be an array of objects (null reads as an empty one; a
// null element is kept when `nullElements`).
Result<json> decodeArrayOfObjects(std::string_view body, bool nullElements) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  if (j->is_null()) return json::array();
  if (!j->is_array()) return Fail(fmt::format("expected a JSON array, got {}", j->type_name()));
  // One wrong element fails the whole list. [{}, null] passes with `nullElements` and fails
  // without it; a caller that sets it must handle null elements before reading their members.
  for (const auto& e : *j) {
    if (e.is_object() || (nullElements && e.is_null())) continue;
    return Fail(fmt::format("expected an array of objects, found {}", e.type_name()));
  }
  return j;
}

Result<StoreResponse> readStore(const json& j) {
  StoreResponse s;
  // Null gives a store with default fields, also for a null element within the list of
  // DecodeStores. The secret keys that ToJSON sends are not among the members read back here.
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail(fmt::format("expected a store object, got {}", j.type_name()));
  if (auto r = readStrings(j, {{"name", &s.Name},
                               {"url", &s.URL},
                               {"aws_access_key_id", &s.AWSAccessKeyID},
                               {"azure_client_id", &s.AzureClientID},
                               {"azure_tenant_id", &s.AzureTenantID}});
      !r)
    return Fail(r.error());
  if (auto r = readBool(j, "is_global", s.IsGlobal); !r) return Fail(r.error());
  return s;
}

// A member that may be a string or a number (kept as its literal text).
Result<> readStringOrNumber(const json& obj, std::string_view name, std::string& out) {
  const json& v = memberOrNull(obj, name);
  if (v.is_null()) return {};
  if (v.is_string()) {
    out = v.get<std::string>();
    return {};
  }
  if (v.is_number()) {
    // The number 4 becomes "4" while the string "04" stays "04", so the same month can reach
    // callers in two spellings.
    out = v.dump();
    return {};
  }
  return Fail(fmt::format("member \"{}\" is a {}, not a number", name, v.type_name()));
}

Result<PaymentMethod> readPaymentMethod(const json& j) {
  PaymentMethod m;
  // A null entry becomes a payment method of defaults and does not fail the list it stands in. For
  // an object, the first member of a wrong type ends the reading.
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(fmt::format("expected a payment method object, got {}", j.type_name()));
  if (auto r = readString(j, "id", m.ID); !r) return Fail(r.error());
  if (auto r = readString(j, "last4", m.Last4); !r) return Fail(r.error());
  if (auto r = readString(j, "brand", m.Brand); !r) return Fail(r.error());
  if (auto r = readStringOrNumber(j, "exp_month", m.ExpMonth); !r) return Fail(r.error());
  if (auto r = readStringOrNumber(j, "exp_year", m.ExpYear); !r) return Fail(r.error());
  if (auto r = readString(j, "name", m.Name); !r) return Fail(r.error());
  if (auto r = readString(j, "email", m.Email); !r) return Fail(r.error());
  return m;
}

// Masks the members at any depth; the depth was bounded when the text was
// read, and the walk stops there as well.
void maskMembers(nlohmann::ordered_json& value, std::initializer_list<std::string_view> members,
                 int depth = 0) {
  if (depth > jsontext::kMaxDepth) return;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      bool secret = false;
      // Names match exactly, case included. A match replaces the whole member whatever its type,
      // so an object or a number under a secret name is hidden too and is not walked further.
      for (std::string_view m : members) secret = secret || key == m;
      if (secret)
        member = "********";
      else
        maskMembers(member, members, depth + 1);
    }
  } else if (value.is_array()) {
    // Elements have no name of their own, so a bare string in an array stays as it is; only named
    // members inside the elements can be masked.
    for (auto& element : value) maskMembers(element, members, depth + 1);
  }
}

}  // namespace

Result<Tokens> DecodeTokens(std::string_view body) {
  auto j = decodeObject(body);
  if (!j) return Fail(j.error());
  Tokens t;
  // A body such as {"error":"x"} decodes without failure and leaves both tokens empty, so callers
  // must look at Error and the tokens before using them.
  if (auto r = readStrings(
          *j, {{"accessToken", &t.AccessToken}, {"refreshToken", &t.RefreshToken}, {"error", &t.Error}});
      !r)
    return Fail(r.error());
  // Made from the body and not from the record, so members that the record does not carry still
  // show.
  t.ShownBody = MaskedBody(body, {"accessToken", "refreshToken"});
  return t;
}

Result<Profile> DecodeProfile(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  // decodeObject is not used because it would accept null: here a null profile is an error and not
  // a user without name and email.
  if (!j->is_object()) return Fail(fmt::format("expected a JSON object, got {}", j->type_name()));
  Profile p;
  if (auto r = readStrings(*j, {{"name", &p.Name}, {"email", &p.Email}}); !r) return Fail(r.error());
  const json& org = memberOrNull(*j, "organization");
  // A profile without an organization is valid and leaves the field empty. Only its name is kept
  // of the nested object.
  if (!org.is_null()) {
    if (!org.is_object())
      return Fail(fmt::format("member \"organization\" is a {}, not an object", org.type_name()));
    if (auto r = readString(org, "name", p.Organization); !r) return Fail(r.error());
  }
  return p;
}

Result<VersionCheck> DecodeVersionCheck(std::string_view body) {
  auto j = decodeObject(body);
  if (!j) return Fail(j.error());
  VersionCheck v;
  if (auto r = readString(*j, "status", v.Status); !r) return Fail(r.error());
  // The body is kept as received, so members other than status remain available to the caller.
  v.Body = std::string(body);
  return v;
}

Result<Invitation> DecodeInvitation(std::string_view body) {
  auto j = decodeObject(body);
  if (!j) return Fail(j.error());
  Invitation inv;
  if (auto r = readString(*j, "message", inv.Message); !r) return Fail(r.error());
  const json& user = memberOrNull(*j, "user");
  // The invited user is optional: without it InviteeEmail stays empty and the message still
  // counts.
  if (!user.is_null()) {
    if (!user.is_object())
      return Fail(fmt::format("member \"user\" is a {}, not an object", user.type_name()));
    if (auto r = readString(user, "email", inv.InviteeEmail); !r) return Fail(r.error());
  }
  return inv;
}

Result<AccessKey> DecodeAccessKey(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  AccessKey out;
  // Null is accepted and gives a key with empty fields, so success alone does not prove that there
  // is a key.
  if (j->is_null()) return out;
  if (!j->is_object()) return Fail(fmt::format("expected an access key object, got {}", j->type_name()));
  if (auto r = readStrings(*j, {{"accessKeyId", &out.AccessKeyID},
                                {"secretAccessKey", &out.SecretAccessKey},
                                {"sessionToken", &out.SessionToken}});
      !r)
    return Fail(r.error());
  const json& exp = memberOrNull(*j, "expiration");
  if (!exp.is_null()) {
    // The type is checked first because get_ref throws on anything but a string. A number such as
    // 1700000000 is refused here, and a string that is no RFC 3339 time is refused below. An
    // absent expiration keeps the default.
    if (!exp.is_string())
      return Fail(fmt::format("member \"expiration\" is a {}, not an RFC 3339 time", exp.type_name()));
    auto t = config::ParseRFC3339(exp.get_ref<const std::string&>());
    if (!t)
      return Fail(
          fmt::format("member \"expiration\" is not an RFC 3339 time: \"{}\"", exp.get<std::string>()));
    out.Expiration = *t;
  }
  return out;
}

Result<std::vector<ClusterRecord>> DecodeClusters(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  // Unlike the other lists, null is no cluster list: the server always sends
  // an array, so anything else means a wrong answer.
  if (!j->is_array()) return Fail(fmt::format("expected a JSON array, got {}", j->type_name()));
  std::vector<ClusterRecord> clusters;
  clusters.reserve(j->size());
  for (auto& record : *j) {
    if (!record.is_object())
      return Fail(fmt::format("expected an array of objects, found {}", record.type_name()));
    // The record is moved out of the parsed array, so its type has to be checked before this line.
    clusters.push_back(std::move(record));
  }
  return clusters;
}

Result<std::vector<JobRecord>> DecodeJobs(std::string_view body) {
  auto j = decodeArrayOfObjects(body, /*nullElements=*/true);
  if (!j) return Fail(j.error());
  std::vector<JobRecord> jobs;
  jobs.reserve(j->size());
  for (const auto& item : *j) {
    JobRecord job;
    if (item.is_null()) {
      // A null element becomes a job of defaults, which keeps the count and the positions of the
      // server's list.
      jobs.push_back(std::move(job));
      continue;
    }
    if (const json& id = memberOrNull(item, "id"); !id.is_null()) {
      // is_number_integer is also true for unsigned values, and those above the signed maximum
      // would wrap to a negative id. So 9223372036854775807 is taken and 9223372036854775808 is
      // refused, as is 1.0, which is a float.
      if (id.is_number_integer() &&
          !(id.is_number_unsigned() &&
            id.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
        job.ID = id.get<std::int64_t>();
      } else {
        return Fail(fmt::format("job member \"id\" is {}, not a 64-bit integer", jsontext::Text(id)));
      }
    }
    for (auto [key, target] : {std::pair{"status", &job.Status}, std::pair{"created_at", &job.CreatedAt},
                               std::pair{"completed_at", &job.CompletedAt}, std::pair{"region", &job.Region},
                               std::pair{"cluster_name", &job.ClusterName}}) {
      const json& v = memberOrNull(item, key);
      if (v.is_null()) continue;
      if (!v.is_string())
        return Fail(fmt::format("job member \"{}\" is {}, not a string", key, v.type_name()));
      *target = v.get<std::string>();
    }
    // Unlike the members above, null and absent differ here: an absent cluster_id leaves the field
    // empty, while a null one is handed to WholeText.
    if (auto it = item.find("cluster_id"); it != item.end()) job.ClusterID = jsontext::WholeText(*it);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

Result<std::optional<JobDetails>> DecodeJobDetails(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  // Null is a successful answer that holds no job; callers must test the optional as well as the
  // result.
  if (j->is_null()) return std::optional<JobDetails>();
  if (!j->is_object()) return Fail("expected a JSON object");
  JobDetails d;
  // This decoder is lenient: a cloud or s3_endpoint that is not a string is skipped without an
  // error, and the other members go through Text whatever their type.
  if (const json& cloud = memberOrNull(*j, "cloud"); cloud.is_string()) d.Cloud = cloud.get<std::string>();
  d.ClusterName = jsontext::Text(memberOrNull(*j, "cluster_name"));
  d.AzureStorageAccount = jsontext::Text(memberOrNull(*j, "azure_storage_account"));
  d.BucketName = jsontext::Text(memberOrNull(*j, "bucket_name"));
  if (const json& s3 = memberOrNull(*j, "s3_endpoint"); s3.is_string()) d.S3Endpoint = s3.get<std::string>();
  return std::optional<JobDetails>(std::move(d));
}

Result<AzureCredential> DecodeAzureCredential(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("expected a JSON object");
  // The values are matched to the fields by position, so this order must follow the declaration of
  // AzureCredential. All four are texts, and a swap would still compile.
  return AzureCredential{jsontext::Text(memberOrNull(*j, "azureTenantId")),
                         jsontext::Text(memberOrNull(*j, "azureClientId")),
                         jsontext::Text(memberOrNull(*j, "azureClientSecret")),
                         jsontext::Text(memberOrNull(*j, "azureSubscriptionId"))};
}

nlohmann::ordered_json ToJSON(const StoreRequest& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Empty fields are left out and not sent as "", so a request cannot express an empty value. The
  // ordered JSON keeps the order of the calls below.
  auto put = [&](const char* member, const std::string& value) {
    if (!value.empty()) j[member] = value;
  };
  put("name", s.Name);
  put("url", s.URL);
  put("aws_access_key_id", s.AWSAccessKeyID);
  put("aws_secret_access_key", s.AWSSecretAccessKey);
  put("azure_client_id", s.AzureClientID);
  put("azure_client_secret", s.AzureClientSecret);
  put("azure_tenant_id", s.AzureTenantID);
  // False is not sent either: on the wire it looks the same as a flag nobody set.
  if (s.IsGlobal) j["is_global"] = true;
  return j;
}

Result<StoreResponse> DecodeStore(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  // No shape check is needed before this, since readStore handles null and refuses whatever is not
  // an object.
  return readStore(*j);
}

Result<StoresResponse> DecodeStores(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return Fail(j.error());
  StoresResponse out;
  if (j->is_null()) return out;
  if (!j->is_object()) return Fail(fmt::format("expected an object with stores, got {}", j->type_name()));
  const json& stores = memberOrNull(*j, "stores");
  // The bodies null, {} and {"stores":null} all mean an empty list. A present member of another
  // type is an error.
  if (stores.is_null()) return out;
  if (!stores.is_array())
    return Fail(fmt::format("member \"stores\" is a {}, not an array", stores.type_name()));
  for (const auto& e : stores) {
    auto s = readStore(e);
    if (!s) return Fail(s.error());
    out.Stores.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<PaymentMethod>> DecodePaymentMethods(std::string_view body) {
  auto j = decodeObject(body);
  if (!j) return Fail(j.error());
  std::vector<PaymentMethod> out;
  const json& methods = memberOrNull(*j, "payment_methods");
  if (methods.is_null()) return out;
  if (!methods.is_array())
    return Fail(fmt::format("member \"payment_methods\" is a {}, not an array", methods.type_name()));
  // One unreadable entry fails the whole list, so callers never get a shortened one.
  for (const auto& e : methods) {
    auto m = readPaymentMethod(e);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<PaymentMethod> DecodeCreatedPaymentMethod(std::string_view body) {
  auto j = decodeObject(body);
  if (!j) return Fail(j.error());
  auto it = j->find("paymentMethod");
  // A 200 without the member gives a record of defaults and no error, and a null member does the
  // same through readPaymentMethod.
  if (it == j->end()) return PaymentMethod{};
  return readPaymentMethod(*it);
}

// Never fails: a body of another shape gives an empty refusal. The same error object is tested
// against two shapes independently. {"error":{"message":"Declined"}} fills only Processor, since a
// string is no list. {"error":{"cvc":["Too short"]}} fills FieldErrors and also sets Processor,
// with three empty texts, so check the texts as well.
PaymentRefusal DecodePaymentRefusal(std::string_view body) {
  PaymentRefusal out;
  auto parsed = jsontext::DecodeOrdered(body);
  if (!parsed || !parsed->is_object()) return out;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return out;

  // Field checks: every member null or a list of strings.
  std::vector<std::pair<std::string, std::string>> fields;
  bool fieldShape = true;
  for (const auto& [field, messages] : error->items()) {
    if (messages.is_null()) continue;
    if (!messages.is_array()) {
      fieldShape = false;
      break;
    }
    for (const auto& m : messages) {
      if (!m.is_string()) {
        fieldShape = false;
        break;
      }
      fields.emplace_back(field, m.get<std::string>());
    }
    // The break above leaves only the loop over the messages; this one ends the loop over the
    // fields.
    if (!fieldShape) break;
  }
  // Pairs are collected aside and handed over only when every member fits, so a misfit late in the
  // object discards the earlier ones too.
  if (fieldShape) out.FieldErrors = std::move(fields);

  // The processor's error: its three members are strings when present.
  bool processorShape = true;
  for (const char* member : {"message", "type", "code"}) {
    auto m = error->find(member);
    if (m != error->end() && !m->is_null() && !m->is_string()) processorShape = false;
  }
  if (processorShape) {
    auto text = [&](const char* member) {
      auto m = error->find(member);
      return m != error->end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    out.Processor = ProcessorError{text("message"), text("type"), text("code")};
  }
  return out;
}

Result<Recommendation> DecodeRecommendation(std::string_view body) {
  auto j = decodeObject(body);
  if (!j) return Fail(j.error());
  Recommendation r;
  if (auto res = readStrings(*j, {{"cloud", &r.Cloud},
                                  {"region", &r.Region},
                                  {"instance_type", &r.InstanceType},
                                  {"storage_type", &r.StorageType},
                                  {"storage_size", &r.StorageSize}});
      !res)
    return Fail(res.error());
  // An absent or null count keeps the default. 3 is accepted; 3.0 is a float and is refused.
  if (const json& n = memberOrNull(*j, "num_nodes"); !n.is_null()) {
    if (!n.is_number_integer()) return Fail("member \"num_nodes\" is not an integer");
    r.NumNodes = n.get<std::int64_t>();
  }
  return r;
}

std::string MaskedBody(std::string_view body, std::initializer_list<std::string_view> members) {
  // Text that cannot be parsed cannot be masked, so both early returns give only its size, as in
  // "(512 bytes, not JSON)". The depth check comes first to bound the parsing and the recursive
  // walk.
  if (!jsontext::CheckDepth(body)) return fmt::format("({} bytes, nested too deeply to show)", body.size());
  auto value = jsontext::DecodeOrdered(body);
  if (!value) return fmt::format("({} bytes, not JSON)", body.size());
  maskMembers(*value, members);
  // Compact output. The replace handler matters: by default dump throws on invalid UTF-8, whereas
  // here the bad bytes become replacement characters.
  return value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string SubmissionErrorMessage(std::string_view body) {
  auto j = jsontext::Decode(body);
  if (!j) return "error decoding response: " + j.error();
  // Null is treated as {}, which has no error member and so ends in the last return.
  if (j->is_null()) *j = json::object();
  if (!j->is_object())
    return fmt::format("error decoding response: expected a JSON object, got {}", j->type_name());
  // The server's text, on one line with its control characters escaped.
  if (auto it = j->find("error"); it != j->end() && it->is_string())
    return strutil::EscapeControls(it->get_ref<const std::string&>());
  // Escaping comes before shortening, so the limit of 2000 applies to the text as shown and not to
  // the raw one.
  return "bad error response: " + strutil::Abbreviate(strutil::EscapeControls(jsontext::Text(*j)), 2000);
}

}  // namespace nimbrel::ncp
