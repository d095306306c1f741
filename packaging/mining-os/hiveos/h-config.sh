#!/usr/bin/env bash
# Writes the miner's options file, one option or value per line, from the flight sheet:
# CUSTOM_URL (the pool, then backup pools, separated by blanks or lines), CUSTOM_TEMPLATE (the
# payout address: a short account or the full address), CUSTOM_PASS (the worker name; empty or
# "x" takes the rig's name, WORKER_NAME) and CUSTOM_USER_CONFIG (further options, separated by
# blanks, such as "--threads 6"). HiveOS may source it, so it leaves no variables behind and
# returns instead of exiting.
qor_write_options() {
    local here urls extra worker url
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    . "$here/h-manifest.conf"
    read -r -d "" -a urls <<<"${CUSTOM_URL:-}"
    if [ ${#urls[@]} -eq 0 ] || [ -z "${CUSTOM_TEMPLATE:-}" ]; then
        echo "qor-pool-miner: the flight sheet needs the pool URL and the payout address (wallet)" >&2
        return 1
    fi
    worker=${CUSTOM_PASS:-}
    if [ -z "$worker" ] || [ "$worker" = x ]; then
        worker=${WORKER_NAME:-rig}
    fi
    # The miner takes 1..64 letters, digits, "_", "." or "-".
    worker=$(printf '%s' "$worker" | tr -c 'A-Za-z0-9_.-' '_' | cut -c 1-64)

    local options=(--pool "${urls[0]}")
    for url in "${urls[@]:1}"; do
        options+=(--backup-pool "$url")
    done
    options+=(--address "$CUSTOM_TEMPLATE" --worker "$worker" --secret-file "$QOR_SECRET_FILE")
    read -r -d "" -a extra <<<"${CUSTOM_USER_CONFIG:-}"
    options+=("${extra[@]}")
    mkdir -p "$(dirname "$CUSTOM_CONFIG_FILENAME")" &&
        printf '%s\n' "${options[@]}" >"$CUSTOM_CONFIG_FILENAME"
}
qor_write_options
