/*
 * Checks a rule's addresses and, when the rule can never rewrite a request, returns the reason as
 * a GB18030 sentence for the log; otherwise it returns nothing. The three checks are independent
 * and leave the rule unchanged, relying on the rule_address predicates for what a prefix or whole
 * address takes.
 */
#include "never_match.h"

#include "rule_address.h"
#include "text_encoding.h"
#include "text_scan.h"

namespace veltrox {

std::optional<std::string> WhyRuleNeverApplies(std::string_view specifiedAddress) {
  // Only plain addresses are faulted here; a prefix address holding 443 passes.
  if (!IsPrefixAddress(specifiedAddress) && ContainsText(specifiedAddress, "443")) {
    return Gb(u8"指定地址含有 443，含 443 的请求不经过本工具");
  }
  return std::nullopt;
}

std::optional<std::string> WhyNoRequestIsTaken(std::string_view specifiedAddress) {
  // The fragment, prefix and whole-address reasons are tried in that order only for an address
  // that can take no URL; a "#" counts only inside the address stem.
  if (CanTakeAnyUrl(specifiedAddress)) return std::nullopt;
  if (ContainsText(AddressStem(specifiedAddress), "#")) {
    return Gb(u8"指定地址含有 #，浏览器不会把 # 和它后面的部分发出");
  }
  if (IsPrefixAddress(specifiedAddress)) {
    return Gb(u8"指定地址的 * 前面不是完整的 协议://主机[:端口]（请求地址都以 http://、https:// 开头，"
              u8"ws:// 和 wss:// 也可以），没有请求的地址会以它开头");
  }
  return Gb(u8"指定地址不是浏览器会请求的完整地址（要以 http://、https://、ws:// 或 wss:// 开头，后接主机名）");
}

std::optional<std::string> WhyTargetTakesNothing(std::string_view specifiedAddress, std::string_view targetAddress) {
  switch (FlawOf(specifiedAddress, targetAddress)) {
    case TargetFlaw::kNone:
      return std::nullopt;
    case TargetFlaw::kNoWholeServer:
      return Gb(u8"目标地址 ") + std::string(targetAddress) +
             Gb(u8" 的 * 前面没有完整的 协议://主机[:端口]，请求地址的其余部分会改变目标的主机或端口；"
                u8"请写成 https://主机/…* 的样子");
    case TargetFlaw::kRestJoinsHost:
      return Gb(u8"目标地址 ") + std::string(targetAddress) +
             Gb(u8" 的 * 紧跟在主机或端口后面，而指定地址的 * 前面以 /、? 或 = 结尾，请求地址的其余部分会接到主机名上；"
                u8"请在目标地址的 * 前面加上 /");
  }
  // Reached only for a value outside the listed TargetFlaw cases.
  return std::nullopt;
}

}  // namespace veltrox
