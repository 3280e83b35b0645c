# Sourced by the quick-start scripts from the project root: makes sure the
# Debian packages the build needs are installed (as root it installs what is
# missing with apt-get; otherwise it prints the command to run and stops with
# status 1) and sets $jobs to the number of processors.
TILESMOOTH_PACKAGES="cmake g++ make libtiff-dev libjpeg-dev libpng-dev zlib1g-dev libtbb-dev libgtest-dev libbenchmark-dev
    libopenmpi-dev openmpi-bin slurm-wlm libblosc-dev libzstd-dev nlohmann-json3-dev python3-zarr python3-numcodecs
    python3-numpy python3-tifffile"

tilesmooth_ensure_packages() {
    missing=""
    for package in $TILESMOOTH_PACKAGES; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $package"
        fi
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q && apt-get install -y -q $missing || {
            echo "apt-get failed to install:$missing" >&2
            exit 1
        }
    else
        echo "Missing packages:$missing" >&2
        echo "Install them with:  sudo apt-get install -y$missing" >&2
        exit 1
    fi
}

tilesmooth_ensure_packages
jobs=$(nproc 2>/dev/null || echo 2)
