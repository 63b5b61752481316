namespace vorq {}
