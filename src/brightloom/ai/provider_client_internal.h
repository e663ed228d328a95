#pragma once
// The provider client's checks that the AI modules and the tests share; other subsystems use
// provider_client.h.

#include <string>
#include <string_view>

#include "brightloom/ai/provider_client.h"

namespace brightloom {

// Throws ProviderError "[AI模型类型错误] ..." for image, embedding, speech and moderation models.
void _reject_non_text_model(std::string_view model);

// The status and details say the endpoint speaks another protocol (not a missing model).
bool _protocol_mismatch(int status, std::string_view details);

// The HTTP error was probably made by a proxy between us and the provider.
bool _looks_like_proxy_http_error(int status, const HttpHeaders& headers, std::string_view details);

}  // namespace brightloom
