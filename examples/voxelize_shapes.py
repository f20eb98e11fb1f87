"""Main job of the package: prints what the installed extension offers."""

import kel_ext


def main() -> None:
    print(f"kel_ext {kel_ext.__version__} ({kel_ext.build_type()} build)")
    print("sampling flags:", ", ".join(f"{m.name}={int(m)}" for m in kel_ext.SamplingFlags),
          f"(default {kel_ext.DefaultSamplingFlags})")
    print("log levels:", ", ".join(m.name for m in kel_ext.LogLevel))
    print("functions:", ", ".join(n for n in vars(kel_ext) if n.startswith("voxelize_")))


if __name__ == "__main__":
    main()
