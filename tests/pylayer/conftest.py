import os

# Under the sanitizer run the ASan runtime is preloaded into an uninstrumented
# interpreter; importing PyTorch or JAX there is very slow or fails outright.
# (The typing test needs the installed stubs, which that build does not have.)
if os.environ.get("KEL_UNDER_SANITIZER"):
    collect_ignore = ["test_kel_torch.py", "test_kel_jax.py", "test_kel_typing.py"]
