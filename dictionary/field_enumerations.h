// The enumeration types of the message protocol whose values the dictionary's
// formatters render. Each type names itself: what the compiler's own type
// information prints differs between compilers, and the text shown for a value
// must not.
#pragma once

#include <cstdint>

namespace KivRT {

struct CEnumerationType {
  std::uint32_t m_tag;     // keys the value-name index together with the value
  const char* m_typeName;  // "enum " and the namespace-qualified name
};

template <class... Types>
struct TTypeList {};

}  // namespace KivRT

namespace NKivProtocol::NSession {
enum class ESessionState : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ESessionState) noexcept { return {154, "enum NKivProtocol::NSession::ESessionState"}; }
enum class ECloseReason : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ECloseReason) noexcept { return {196, "enum NKivProtocol::NSession::ECloseReason"}; }
enum class EResumeMode : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EResumeMode) noexcept { return {237, "enum NKivProtocol::NSession::EResumeMode"}; }
enum class EKeepAliveMode : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EKeepAliveMode) noexcept { return {279, "enum NKivProtocol::NSession::EKeepAliveMode"}; }
enum class EHandshakeStage : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EHandshakeStage) noexcept { return {321, "enum NKivProtocol::NSession::EHandshakeStage"}; }
}  // namespace NKivProtocol::NSession

namespace NKivProtocol::NTransport {
enum class EProtocolFamily : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EProtocolFamily) noexcept { return {362, "enum NKivProtocol::NTransport::EProtocolFamily"}; }
enum class ERelayKind : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ERelayKind) noexcept { return {404, "enum NKivProtocol::NTransport::ERelayKind"}; }
enum class ECandidateType : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ECandidateType) noexcept { return {446, "enum NKivProtocol::NTransport::ECandidateType"}; }
enum class EConnectivityState : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EConnectivityState) noexcept { return {487, "enum NKivProtocol::NTransport::EConnectivityState"}; }
enum class EPathPriority : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EPathPriority) noexcept { return {529, "enum NKivProtocol::NTransport::EPathPriority"}; }
}  // namespace NKivProtocol::NTransport

namespace NKivProtocol::NPresence {
enum class EAvailability : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EAvailability) noexcept { return {571, "enum NKivProtocol::NPresence::EAvailability"}; }
enum class EActivityKind : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EActivityKind) noexcept { return {612, "enum NKivProtocol::NPresence::EActivityKind"}; }
enum class EDeviceClass : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EDeviceClass) noexcept { return {654, "enum NKivProtocol::NPresence::EDeviceClass"}; }
enum class EVisibilityScope : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EVisibilityScope) noexcept { return {696, "enum NKivProtocol::NPresence::EVisibilityScope"}; }
enum class EStatusSource : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EStatusSource) noexcept { return {738, "enum NKivProtocol::NPresence::EStatusSource"}; }
}  // namespace NKivProtocol::NPresence

namespace NKivProtocol::NMessaging {
enum class EDeliveryState : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EDeliveryState) noexcept { return {779, "enum NKivProtocol::NMessaging::EDeliveryState"}; }
enum class EReceiptKind : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EReceiptKind) noexcept { return {821, "enum NKivProtocol::NMessaging::EReceiptKind"}; }
enum class EPriorityClass : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EPriorityClass) noexcept { return {863, "enum NKivProtocol::NMessaging::EPriorityClass"}; }
enum class EContentCategory : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EContentCategory) noexcept { return {904, "enum NKivProtocol::NMessaging::EContentCategory"}; }
enum class EThreadRole : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EThreadRole) noexcept { return {946, "enum NKivProtocol::NMessaging::EThreadRole"}; }
}  // namespace NKivProtocol::NMessaging

namespace NKivProtocol::NMedia {
enum class ECodecFamily : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ECodecFamily) noexcept { return {988, "enum NKivProtocol::NMedia::ECodecFamily"}; }
enum class EStreamDirection : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EStreamDirection) noexcept { return {1029, "enum NKivProtocol::NMedia::EStreamDirection"}; }
enum class EChannelLayout : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EChannelLayout) noexcept { return {1071, "enum NKivProtocol::NMedia::EChannelLayout"}; }
enum class EQualityLevel : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EQualityLevel) noexcept { return {1113, "enum NKivProtocol::NMedia::EQualityLevel"}; }
enum class EMediaRole : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EMediaRole) noexcept { return {1154, "enum NKivProtocol::NMedia::EMediaRole"}; }
}  // namespace NKivProtocol::NMedia

namespace NKivProtocol::NSecurity {
enum class ECipherSuite : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ECipherSuite) noexcept { return {1196, "enum NKivProtocol::NSecurity::ECipherSuite"}; }
enum class EKeyExchange : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EKeyExchange) noexcept { return {1238, "enum NKivProtocol::NSecurity::EKeyExchange"}; }
enum class ETrustLevel : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ETrustLevel) noexcept { return {1279, "enum NKivProtocol::NSecurity::ETrustLevel"}; }
enum class ECredentialType : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ECredentialType) noexcept { return {1321, "enum NKivProtocol::NSecurity::ECredentialType"}; }
enum class EAuthOutcome : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EAuthOutcome) noexcept { return {1363, "enum NKivProtocol::NSecurity::EAuthOutcome"}; }
}  // namespace NKivProtocol::NSecurity

namespace NKivProtocol::NRouting {
enum class EHopKind : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EHopKind) noexcept { return {1404, "enum NKivProtocol::NRouting::EHopKind"}; }
enum class ERouteState : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ERouteState) noexcept { return {1446, "enum NKivProtocol::NRouting::ERouteState"}; }
enum class EForwardingPolicy : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EForwardingPolicy) noexcept { return {1488, "enum NKivProtocol::NRouting::EForwardingPolicy"}; }
enum class ELinkMetric : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ELinkMetric) noexcept { return {1530, "enum NKivProtocol::NRouting::ELinkMetric"}; }
}  // namespace NKivProtocol::NRouting

namespace NKivProtocol::NStorage {
enum class ERetentionClass : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ERetentionClass) noexcept { return {1571, "enum NKivProtocol::NStorage::ERetentionClass"}; }
enum class ESyncState : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ESyncState) noexcept { return {1613, "enum NKivProtocol::NStorage::ESyncState"}; }
enum class EConflictPolicy : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EConflictPolicy) noexcept { return {1655, "enum NKivProtocol::NStorage::EConflictPolicy"}; }
enum class EArchiveFormat : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EArchiveFormat) noexcept { return {1696, "enum NKivProtocol::NStorage::EArchiveFormat"}; }
}  // namespace NKivProtocol::NStorage

namespace NKivProtocol::NDirectory {
enum class EEntryKind : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EEntryKind) noexcept { return {1738, "enum NKivProtocol::NDirectory::EEntryKind"}; }
enum class EMembershipRole : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EMembershipRole) noexcept { return {1780, "enum NKivProtocol::NDirectory::EMembershipRole"}; }
enum class ESearchScope : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ESearchScope) noexcept { return {1821, "enum NKivProtocol::NDirectory::ESearchScope"}; }
}  // namespace NKivProtocol::NDirectory

namespace NKivProtocol::NDiagnostics {
enum class ESeverity : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ESeverity) noexcept { return {1863, "enum NKivProtocol::NDiagnostics::ESeverity"}; }
enum class ETraceCategory : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(ETraceCategory) noexcept { return {1905, "enum NKivProtocol::NDiagnostics::ETraceCategory"}; }
enum class EHealthState : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EHealthState) noexcept { return {1946, "enum NKivProtocol::NDiagnostics::EHealthState"}; }
enum class EProbeResult : std::uint32_t {};
constexpr KivRT::CEnumerationType DescribeEnumeration(EProbeResult) noexcept { return {1988, "enum NKivProtocol::NDiagnostics::EProbeResult"}; }
}  // namespace NKivProtocol::NDiagnostics

namespace KivRT {

// Every enumeration type that a descriptor refers to.
using TFieldEnumerations = TTypeList<
    NKivProtocol::NSession::ESessionState,
    NKivProtocol::NSession::ECloseReason,
    NKivProtocol::NSession::EResumeMode,
    NKivProtocol::NSession::EKeepAliveMode,
    NKivProtocol::NSession::EHandshakeStage,
    NKivProtocol::NTransport::EProtocolFamily,
    NKivProtocol::NTransport::ERelayKind,
    NKivProtocol::NTransport::ECandidateType,
    NKivProtocol::NTransport::EConnectivityState,
    NKivProtocol::NTransport::EPathPriority,
    NKivProtocol::NPresence::EAvailability,
    NKivProtocol::NPresence::EActivityKind,
    NKivProtocol::NPresence::EDeviceClass,
    NKivProtocol::NPresence::EVisibilityScope,
    NKivProtocol::NPresence::EStatusSource,
    NKivProtocol::NMessaging::EDeliveryState,
    NKivProtocol::NMessaging::EReceiptKind,
    NKivProtocol::NMessaging::EPriorityClass,
    NKivProtocol::NMessaging::EContentCategory,
    NKivProtocol::NMessaging::EThreadRole,
    NKivProtocol::NMedia::ECodecFamily,
    NKivProtocol::NMedia::EStreamDirection,
    NKivProtocol::NMedia::EChannelLayout,
    NKivProtocol::NMedia::EQualityLevel,
    NKivProtocol::NMedia::EMediaRole,
    NKivProtocol::NSecurity::ECipherSuite,
    NKivProtocol::NSecurity::EKeyExchange,
    NKivProtocol::NSecurity::ETrustLevel,
    NKivProtocol::NSecurity::ECredentialType,
    NKivProtocol::NSecurity::EAuthOutcome,
    NKivProtocol::NRouting::EHopKind,
    NKivProtocol::NRouting::ERouteState,
    NKivProtocol::NRouting::EForwardingPolicy,
    NKivProtocol::NRouting::ELinkMetric,
    NKivProtocol::NStorage::ERetentionClass,
    NKivProtocol::NStorage::ESyncState,
    NKivProtocol::NStorage::EConflictPolicy,
    NKivProtocol::NStorage::EArchiveFormat,
    NKivProtocol::NDirectory::EEntryKind,
    NKivProtocol::NDirectory::EMembershipRole,
    NKivProtocol::NDirectory::ESearchScope,
    NKivProtocol::NDiagnostics::ESeverity,
    NKivProtocol::NDiagnostics::ETraceCategory,
    NKivProtocol::NDiagnostics::EHealthState,
    NKivProtocol::NDiagnostics::EProbeResult>;

}  // namespace KivRT
