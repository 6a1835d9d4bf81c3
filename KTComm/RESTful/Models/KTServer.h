// A streaming server: its name for the user, its region key and the base of
// the live output URL.
#pragma once

#include "KTComm/RESTful/Models/KTJSONModel.h"

class KTServer : public KTJSONModel {
  KT_PROPERTY(KTText, id, Id)
  KT_PROPERTY(KTText, label, Label)
  KT_PROPERTY(KTText, region, Region)
  KT_PROPERTY(KTText, host, Host)
  KT_PROPERTY(KTText, address, Address)
  KT_PROPERTY(std::optional<KTDate>, createdAt, CreatedAt)
  KT_PROPERTY(std::optional<KTDate>, updatedAt, UpdatedAt)

 public:
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
};
