# Sourced by the e2e tests that run processes on hosts of their own:
#   netns_hosts NETNS COUNT
# makes COUNT namespaces under the test's prefix (taken down when the test
# exits), sets NETNS_ROOT, NETNS_HOSTS, NETNS_NAMES and exports
# RSH_STANDIN_NETNS_MAP; skips the test (77) where namespaces cannot be made.
netns_hosts() {
    netns_tool=$1 prefix=${TAVLO_E2E_NETNS_PREFIX:?}
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: network namespaces need root"
        exit 77
    fi
    trap '"$netns_tool" down "$prefix"' EXIT
    setup=$("$netns_tool" up "$prefix" "$2")
    case $? in
        0) ;;
        3) echo "skipped: network namespaces cannot be made here"; exit 77 ;;
        *) exit 1 ;;
    esac
    eval "$setup"
    export RSH_STANDIN_NETNS_MAP
}
